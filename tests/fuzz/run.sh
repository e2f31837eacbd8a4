#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first its regression inputs (each must pass), then
# fuzzing for a fixed time from the seed corpus, growing a working corpus in the build dir.
# Usage: tests/fuzz/run.sh <fuzz build dir> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for fuzzer in "$build"/fuzzers/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  log="$build/logs/$name.log"
  work="$build/corpus/$name"
  mkdir -p "$build/logs" "$work" "$build/artifacts"
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/$name-")
  [ -f "$here/$name.dict" ] && options+=(-dict="$here/$name.dict")

  regressions=()
  [ -d "$here/regressions/$name" ] && regressions=("$here"/regressions/"$name"/*)
  if [ ${#regressions[@]} -gt 0 ] && ! "$fuzzer" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz $name: a regression input fails (log: $log)"
    tail -n 30 "$log"
    failed+=("$name")
    continue
  fi
  if "$fuzzer" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work" "$here/corpus/$name" >>"$log" 2>&1; then
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
    echo "fuzz $name: ${#regressions[@]} regression inputs pass, $runs runs in ${seconds}s, no failure"
  else
    echo "fuzz $name: FAILED (log: $log; the input is in $build/artifacts/)"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failing: ${failed[*]}"; exit 1; }

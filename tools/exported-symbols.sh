#!/usr/bin/env bash
# The symbols libkestro exports, one demangled name a line, sorted. Inline functions that the
# library happens to instantiate (weak, "W") are left out: a host compiles those itself.
#   tools/exported-symbols.sh check  <libkestro.so> <list>   fails, with the difference, when they differ
#   tools/exported-symbols.sh update <libkestro.so> <list>   rewrites the list
# `cmake --build <build dir> --target update-exported-symbols` runs the update on cmake/kestro.symbols.
set -euo pipefail
mode=${1:-} lib=${2:-} list=${3:-}
if [ -z "$mode" ] || [ -z "$lib" ] || [ -z "$list" ]; then
  echo "usage: $0 check|update <libkestro.so> <symbol list>" >&2
  exit 2
fi

exported() {
  nm -D --defined-only --demangle "$lib" | awk '$2 != "W"' | cut -d' ' -f3- | LC_ALL=C sort -u
}

case "$mode" in
  update)
    exported > "$list"
    echo "wrote $(wc -l < "$list") symbols to $list"
    ;;
  check)
    if ! diff -u --label "$list (kept)" --label "$lib (built)" "$list" <(exported); then
      cat >&2 <<MSG

libkestro.so does not export exactly the symbols listed in $list
('+' lines are exported but not listed, '-' lines are listed but not exported).
The exports are the members of the public classes named in cmake/kestro.map. If the public
API changed on purpose, update the list and commit it with the change:
    cmake --build <build dir> --target update-exported-symbols
If an internal name shows up, keep it out of the public classes (or out of kestro.map).
MSG
      exit 1
    fi
    echo "libkestro.so exports exactly the $(wc -l < "$list") listed symbols"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

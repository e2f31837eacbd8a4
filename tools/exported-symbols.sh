#!/usr/bin/env bash
# The symbols libkestro exports, one demangled name a line, sorted. Exported means that another
# module can bind to it: defined, GLOBAL, WEAK or UNIQUE binding, DEFAULT or PROTECTED
# visibility. A LOCAL entry in the dynamic symbol table (link-time optimisation leaves some
# there in Release builds) binds nothing outside the library. Inline functions that the library
# happens to instantiate (weak functions) are left out too: a host compiles those itself.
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
  # readelf columns: Num Value Size Type Bind Vis Ndx Name[@version]
  readelf --dyn-syms --wide "$lib" | awk '
    $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") &&
    ($6 == "DEFAULT" || $6 == "PROTECTED") && !($5 == "WEAK" && $4 == "FUNC") {
      sub(/@.*/, "", $8); print $8
    }' | c++filt | LC_ALL=C sort -u
}

case "$mode" in
  update)
    exported > "$list"
    echo "wrote $(wc -l < "$list") symbols to $list"
    ;;
  check)
    if ! diff -u --label "$list (kept)" --label "$lib (built)" "$list" <(exported); then
      cat >&2 <<MSG

$(basename "$lib") does not export exactly the symbols listed in $list
('+' lines are exported but not listed, '-' lines are listed but not exported).
The exports are the members of the public classes named in cmake/kestro.map. If the public
API changed on purpose, update the list and commit it with the change:
    cmake --build <build dir> --target update-exported-symbols
If an internal name shows up, keep it out of the public classes (or out of kestro.map).
MSG
      exit 1
    fi
    echo "$(basename "$lib") exports exactly the $(wc -l < "$list") listed symbols"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

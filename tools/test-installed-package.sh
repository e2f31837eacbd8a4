#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, then builds and runs
# examples/host-player against it twice, as a host would: through the CMake package
# (find_package(kestro)) and through pkg-config, the latter after moving the installed tree.
#   tools/test-installed-package.sh <build dir> <work dir> [extra compiler flags]
set -euo pipefail
build=$1 work=$2 extra_flags=${3:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
example="$source_dir/examples/host-player"

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "== install to $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== find_package(kestro)"
cmake -S "$example" -B "$work/with-cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" "${launcher[@]}" >"$work/with-cmake.log"
cmake --build "$work/with-cmake" >>"$work/with-cmake.log" 2>&1 || { cat "$work/with-cmake.log"; exit 1; }
"$work/with-cmake/host-player"

echo "== pkg-config kestro (installed tree moved)"
mv "$prefix" "$work/moved"
pcfile=$(find "$work/moved" -name kestro.pc | head -n 1)
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
libdir=$(pkg-config --variable=libdir kestro)
compiler=(c++)
command -v ccache >/dev/null && compiler=(ccache c++)
# shellcheck disable=SC2046,SC2086
"${compiler[@]}" -std=c++20 -Wall -Wextra -Wpedantic -Werror $extra_flags "$example/host_player.cpp" \
  $(pkg-config --cflags --libs kestro) -lcpp-httplib -pthread -Wl,-rpath,"$libdir" -o "$work/host-player-pc"
"$work/host-player-pc"

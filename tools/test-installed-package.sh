#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, then builds and runs the
# examples against it twice, as a host would: through the CMake package (find_package(kestro))
# and through pkg-config, the latter after moving the installed tree. examples/host-player
# always, with the host guide's sample configuration document (checked to be the example's
# config.json first); examples/web-page (a GTK host and its page, under xvfb-run) when the WebKitGTK
# adapter was installed.
#   tools/test-installed-package.sh <build dir> <work dir> [extra compiler flags]
set -euo pipefail
build=$1 work=$2 extra_flags=${3:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
example="$source_dir/examples/host-player"
web_example="$source_dir/examples/web-page"
# The host guide's sample configuration document, which the host-player plays its episode with.
config="$example/config.json"

rm -rf "$work"
mkdir -p "$work"

echo "== the host guide's sample configuration is examples/host-player/config.json"
# The first json block after the heading "## The configuration document".
awk '/^## The configuration document/ {section = 1} section && /^```json/ {inside = 1; next}
     inside && /^```/ {exit} inside {print}' "$source_dir/docs/host-guide.md" >"$work/guide-config.json"
diff -u "$work/guide-config.json" "$config" || { echo "the guide's sample and $config differ"; exit 1; }
prefix="$work/prefix"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "== install to $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== find_package(kestro)"
cmake -S "$example" -B "$work/with-cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" "${launcher[@]}" >"$work/with-cmake.log"
cmake --build "$work/with-cmake" >>"$work/with-cmake.log" 2>&1 || { cat "$work/with-cmake.log"; exit 1; }
"$work/with-cmake/host-player" "$config"

# The web-page example needs the adapter, a display (xvfb-run) and WebKit's own processes.
# ThreadSanitizer cannot follow WebKit's uninstrumented synchronisation (see tests/webkit).
web_page=1
if ! find "$prefix" -name kestro-webkit.pc | grep -q .; then
  echo "== web-page example skipped: the WebKitGTK adapter is not installed"; web_page=0
elif [[ "$extra_flags" == *sanitize=thread* ]]; then
  echo "== web-page example skipped under ThreadSanitizer"; web_page=0
elif ! command -v xvfb-run >/dev/null; then
  echo "== web-page example skipped: xvfb-run is missing"; web_page=0
fi
run_web_page() { # executable
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
  LSAN_OPTIONS="suppressions=$source_dir/tests/webkit/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$1" "$web_example/page.html"
}
if [ "$web_page" = 1 ]; then
  echo "== find_package(kestro): web-page"
  cmake -S "$web_example" -B "$work/web-with-cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" "${launcher[@]}" >"$work/web-with-cmake.log"
  cmake --build "$work/web-with-cmake" >>"$work/web-with-cmake.log" 2>&1 || { cat "$work/web-with-cmake.log"; exit 1; }
  run_web_page "$work/web-with-cmake/web-page-host"
fi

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
"$work/host-player-pc" "$config"

if [ "$web_page" = 1 ]; then
  echo "== pkg-config kestro-webkit (installed tree moved): web-page"
  # shellcheck disable=SC2046,SC2086
  "${compiler[@]}" -std=c++20 -Wall -Wextra -Wpedantic -Werror $extra_flags "$web_example/web_page_host.cpp" \
    $(pkg-config --cflags --libs kestro-webkit) -lcpp-httplib -pthread -Wl,-rpath,"$libdir" -o "$work/web-page-host-pc"
  run_web_page "$work/web-page-host-pc"
fi

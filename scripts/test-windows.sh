#!/usr/bin/env bash
# Cross-builds the library and its tests for 64-bit Windows with mingw-w64
# (the "windows" preset, in build/windows) and runs the tests under wine:
#   scripts/test-windows.sh
# The wine prefix they run in is build/windows/wineprefix. Nothing is emptied
# first. scripts/test.sh calls this after the Linux stages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
build=$PWD/build/windows
mkdir -p "$build"

# Quiet, and no offer to download Mono or Gecko: the tests need neither.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$build/wineprefix"
mkdir -p "$WINEPREFIX"

# One wine server for the whole run. Without it every test program starts
# its own and, once done, keeps ctest waiting on the output pipe that the
# server's helpers still hold. Its own output is redirected for the same
# reason. It puts itself in the background once it is ready.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# wineboot also starts wine's resident helper processes (services, devices),
# with its output going nowhere; a helper first started by a test would keep
# that test's output pipe, and ctest waiting on it, until the server ends.
# Setting up the prefix takes a while; it runs beside the build, which does
# not need wine (the tests are listed when ctest starts).
wineboot -i </dev/null >/dev/null 2>&1 &
boot=$!

cmake --preset windows
cmake --build --preset windows -j2
wait "$boot" || { echo "wineboot failed" >&2; exit 1; }
ctest --preset windows

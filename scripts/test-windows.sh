#!/usr/bin/env bash
# Cross-builds the library and its tests for Windows with mingw-w64 and runs
# the tests under wine, for 64-bit Windows (the "windows" preset, in
# build/windows) and for 32-bit Windows (the "windows-i686" preset, in
# build/windows-i686):
#   scripts/test-windows.sh [preset...]     both unless named
# Each build's tests run in a wine prefix of their own, <build>/wineprefix,
# a 32-bit one for the 32-bit build. Nothing is emptied first.
# scripts/test.sh calls this after the Linux stages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

# Quiet, and no offer to download Mono or Gecko: the tests need neither.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

run_preset() {
  local preset=$1 build=$PWD/build/$1
  mkdir -p "$build"
  export WINEPREFIX="$build/wineprefix"
  case $preset in
    windows-i686) export WINEARCH=win32 ;;
    *) export WINEARCH=win64 ;;
  esac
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
  local boot=$!

  cmake --preset "$preset"
  cmake --build --preset "$preset" -j2
  wait "$boot" || { echo "wineboot failed ($preset)" >&2; exit 1; }
  ctest --preset "$preset"
  # The waiters' wake-up, briefly (a real measurement: more rounds, by hand).
  wine "$build/bench/windows_wake_probe.exe" 3 300
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  trap - EXIT
}

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(windows windows-i686)
for preset in "${presets[@]}"; do
  echo "== $preset"
  run_preset "$preset"
done

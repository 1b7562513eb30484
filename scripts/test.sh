#!/usr/bin/env bash
# Builds everything from scratch and runs every test, as CI does. Each stage
# uses the CMake preset of the same name (CMakePresets.json), in which
# warnings are errors:
#   1. asan:    all tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. tsan:    the threaded tests under ThreadSanitizer (without the etcd
#               store: Debian's gRPC is not built with ThreadSanitizer, and
#               its threads would only give false reports),
#   3. release: all tests optimised with g++, a benchmark smoke run, install,
#               and a consumer project that finds the installed package,
#   4. clang-release: all tests optimised with clang++,
#   5. package: all tests against the shared library, the Debian packages
#               made, checked with lintian, installed, used and removed,
#   6. windows: the library and its tests cross-built, run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh test

build=${MOXLOCKER_BUILD_ROOT:-$root/build/ci}
rm -rf "$build"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Configure, build and test one preset in $build/<preset>.
stage() {
  local preset=$1
  shift
  cmake --preset "$preset" -B "$build/$preset" "$@"
  cmake --build "$build/$preset"
  ctest --preset "$preset" --test-dir "$build/$preset"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
stage asan

echo "== ThreadSanitizer (threaded tests)"
stage tsan

echo "== Release with g++: tests, benchmark smoke run, install, find_package from another project"
stage release -DCMAKE_INSTALL_PREFIX="$build/prefix"
"$build/release/bench/moxlocker_bench" --benchmark_min_time=0.01 >/dev/null
cmake --install "$build/release"
cmake -S tests/package_consumer -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix"
cmake --build "$build/consumer"
"$build/consumer/consumer" "$build/"
if [ -x "$build/consumer/etcd_consumer" ]; then "$build/consumer/etcd_consumer"; fi

echo "== Release with clang++: tests"
stage clang-release

echo "== Debian packages from a shared Release build"
stage package
cmake --build "$build/package" --target package
bash scripts/test-packages.sh "$build/package/packages"

if [ -f scripts/test-windows.sh ]; then
  echo "== Windows build under wine"
  bash scripts/test-windows.sh "$build/windows"
fi
echo "All test stages passed."

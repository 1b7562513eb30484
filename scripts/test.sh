#!/usr/bin/env bash
# Builds everything from scratch and runs every test, as CI does:
#   1. all tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the threaded tests under ThreadSanitizer (without the etcd store: gRPC
#      is not built with ThreadSanitizer, and its own threads only make noise),
#   3. a release build: benchmark smoke run, install, and a consumer project
#      that finds the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh test

build=${MOXLOCKER_BUILD_ROOT:-$root/build/test}
rm -rf "$build"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOXLOCKER_SANITIZE=address,undefined
cmake --build "$build/asan"
(cd "$build/asan" && ctest --output-on-failure --timeout 300)

echo "== ThreadSanitizer (threaded tests)"
cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOXLOCKER_SANITIZE=thread \
  -DMOXLOCKER_BUILD_DEMO=OFF -DMOXLOCKER_BUILD_BENCH=OFF -DMOXLOCKER_BUILD_ETCD=OFF
cmake --build "$build/tsan"
(cd "$build/tsan" && ctest --output-on-failure --timeout 300 -L threaded)

echo "== Release: benchmark smoke run, install, find_package from another project"
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF \
  -DMOXLOCKER_BUILD_DEMO=OFF -DCMAKE_INSTALL_PREFIX="$build/prefix"
cmake --build "$build/release"
"$build/release/bench/moxlocker_bench" --benchmark_min_time=0.01 >/dev/null
cmake --install "$build/release"
cmake -S tests/package_consumer -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix"
cmake --build "$build/consumer"
"$build/consumer/consumer" "$build/"
if [ -x "$build/consumer/etcd_consumer" ]; then "$build/consumer/etcd_consumer"; fi

if [ -f scripts/test-windows.sh ]; then
  echo "== Windows build under wine"
  bash scripts/test-windows.sh "$build/windows"
fi
echo "All test stages passed."

#!/usr/bin/env bash
# Builds everything from scratch and runs every test, as CI does. Each stage
# is the CMake preset of the same name (CMakePresets.json) and builds in
# build/<preset>, which it empties first:
#   1. asan:    all tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. tsan:    the threaded tests under ThreadSanitizer (without the etcd
#               store: Debian's gRPC is not built with ThreadSanitizer, and
#               its threads would only give false reports),
#   3. release: all tests optimised with g++, a benchmark smoke run, install,
#               a consumer project that finds the installed package, and one
#               that builds the library as its subdirectory,
#   4. clang-release: all tests optimised with clang++,
#   5. package: the tests against the shared library (the etcd ones run
#               above), then the Debian packages made, checked with lintian,
#               installed, used (the etcd store's against an etcd member it
#               starts), purged,
#   6. windows: the library and its tests cross-built for 64-bit and 32-bit
#               Windows, run under wine.
# In all but the package build, warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

stages=(asan tsan release clang-release package)
[ -f scripts/test-windows.sh ] && stages+=(windows)
for stage in "${stages[@]}" ci; do
  rm -rf "build/$stage"
done
# The sanitizers' options are the asan test preset's.
export QT_QPA_PLATFORM=offscreen
# Every location of the conformance suite must run here: a rig that cannot
# (no FUSE, say) fails the run instead of skipping.
export MOXLOCKER_CONFORMANCE_ALL=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset asan

echo "== ThreadSanitizer (threaded tests)"
cmake --workflow --preset tsan

echo "== Release with g++: tests, benchmark smoke run, install, find_package from another project"
cmake --workflow --preset release
# The smoke run feeds the tables too: a benchmark renamed or dropped that the
# README quotes fails here, not in the next real run.
MOXLOCKER_WAITERS_SECONDS=1 build/release/bench/moxlocker_bench --benchmark_min_time=0.01 \
  --benchmark_out=build/release/smoke.json --benchmark_out_format=json >/dev/null
cp README.md build/release/README.smoke.md
/usr/bin/python3 bench/tables.py --write build/release/README.smoke.md build/release/smoke.json
cmake --install build/release --prefix build/ci/prefix
cmake -S tests/package_consumer -B build/ci/consumer -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/ci/prefix"
cmake --build build/ci/consumer
build/ci/consumer/consumer "$PWD/build/ci/"
if [ -x build/ci/consumer/etcd_consumer ]; then build/ci/consumer/etcd_consumer; fi
cmake -S tests/subdir_consumer -B build/ci/subdir_consumer -G Ninja -DMOXLOCKER_SOURCE_DIR="$PWD"
cmake --build build/ci/subdir_consumer
build/ci/subdir_consumer/consumer "$PWD/build/ci/"

echo "== Release with clang++: tests"
cmake --workflow --preset clang-release

echo "== Debian packages from a shared Release build"
cmake --workflow --preset package
cmake --build build/package --target package
bash scripts/test-packages.sh build/package/packages

if [ -f scripts/test-windows.sh ]; then
  echo "== Windows build under wine"
  bash scripts/test-windows.sh
fi
echo "All test stages passed."

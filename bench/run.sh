#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs ours and the peers' once on the
# same two folders (disk: $MOXLOCKER_BENCH_DISK or /var/tmp; memory: /dev/shm)
# and prints every figure beside its baseline from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_DEMO=OFF >/dev/null
cmake --build $build >/dev/null
$build/bench/moxlocker_bench --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out=$build/native.json --benchmark_out_format=json "$@" >/dev/null
disk=${MOXLOCKER_BENCH_DISK:-/var/tmp}
/usr/bin/python3 bench/filelock_peer.py "$disk/moxlocker-bench-py-$$" "/dev/shm/moxlocker-bench-py-$$" > $build/python.json
rm -rf "$disk/moxlocker-bench-py-$$" "/dev/shm/moxlocker-bench-py-$$"
python3 bench/ratios.py $build/native.json $build/python.json

#!/usr/bin/env bash
# The etcd store's benchmark alone (bench/run.sh runs it with the rest):
# builds it in release mode, runs it (it starts its own etcd members on
# 127.0.0.1, data in the temporary folder: TMPDIR=/dev/shm for memory) and
# prints its table.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_DEMO=OFF >/dev/null
cmake --build $build --target moxlocker_etcd_bench >/dev/null
$build/bench/moxlocker_etcd_bench --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out=$build/etcd.json --benchmark_out_format=json "$@" >/dev/null
python3 bench/tables.py --only etcd $build/etcd.json

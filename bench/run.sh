#!/usr/bin/env bash
# One run of every benchmark, and the tables of docs/benchmarks.md made from
# it (bench/tables.py): builds bench/ in release mode, runs ours and the
# peers' on the same two folders (disk: $MOXLOCKER_BENCH_DISK or /var/tmp;
# memory: /dev/shm), then the etcd store against members it starts itself
# (when etcd was built), and prints the tables.
#
#   bash bench/run.sh            print the tables
#   bash bench/run.sh --write    also rewrite them in docs/benchmarks.md and README.md
#
# REPETITIONS (default 5) repetitions of each benchmark, interleaved at
# random so that a drift of the machine hits every benchmark alike; other
# arguments go to both benchmark programs (e.g. --benchmark_filter=...; the
# tables then need only what they quote).
set -euo pipefail
cd "$(dirname "$0")/.."
write=()
if [[ ${1:-} == --write ]]; then
  write=(--write README.md --write docs/benchmarks.md)
  shift
fi
# The code measured, before the tables change the tree.
MOXLOCKER_BENCH_COMMIT=$(git describe --always --dirty 2>/dev/null || echo unknown)
export MOXLOCKER_BENCH_COMMIT
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_DEMO=OFF >/dev/null
cmake --build $build >/dev/null
options=(--benchmark_repetitions="${REPETITIONS:-5}" --benchmark_report_aggregates_only=true
         --benchmark_enable_random_interleaving=true --benchmark_out_format=json)
$build/bench/moxlocker_bench "${options[@]}" --benchmark_out=$build/native.json "$@" >/dev/null
disk=${MOXLOCKER_BENCH_DISK:-/var/tmp}
/usr/bin/python3 bench/filelock_peer.py "$disk/moxlocker-bench-py-$$" "/dev/shm/moxlocker-bench-py-$$" > $build/python.json
rm -rf "$disk/moxlocker-bench-py-$$" "/dev/shm/moxlocker-bench-py-$$"
results=($build/native.json $build/python.json)
if [[ -x $build/bench/moxlocker_etcd_bench ]]; then
  $build/bench/moxlocker_etcd_bench "${options[@]}" --benchmark_out=$build/etcd.json "$@" >/dev/null
  results+=($build/etcd.json)
fi
python3 bench/tables.py "${write[@]}" "${results[@]}"

#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them once and prints each
# locker figure beside its baseline from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_DEMO=OFF >/dev/null
cmake --build build/bench >/dev/null
out=build/bench/results.json
build/bench/bench/moxlocker_bench --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null
python3 bench/ratios.py "$out"

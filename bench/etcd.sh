#!/usr/bin/env bash
# Builds the etcd benchmark in release mode, runs it (it starts its own etcd
# members on 127.0.0.1, data in the temporary folder) and prints each
# locker figure beside its inline baseline from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_DEMO=OFF >/dev/null
cmake --build $build --target moxlocker_etcd_bench >/dev/null
$build/bench/moxlocker_etcd_bench --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out=$build/etcd.json --benchmark_out_format=json "$@" >/dev/null
python3 - $build/etcd.json <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(name):
    b = runs[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
for what, ours, floor in [("take + give-up", "BM_EtcdTakeGiveUp_Locker/real_time", "BM_EtcdTakeGiveUp_Inline/real_time"),
                          ("refusal", "BM_EtcdRefusal_Locker/real_time", "BM_EtcdRefusal_Inline/real_time")]:
    print(f"{what:16} locker {ms(ours):7.3f} ms   inline {ms(floor):7.3f} ms   ratio {ms(ours) / ms(floor):.2f}x")
watch = runs["BM_EtcdWake_Watch/iterations:10/manual_time"]
poll = runs["BM_EtcdWake_Poll/iterations:10/manual_time"]
print(f"wake-up          watch {ms(watch['run_name']):7.2f} ms ({watch['log_writes_per_s_waiting']:.1f} log writes in 1 s of waiting)"
      f"   polling {ms(poll['run_name']):7.2f} ms ({poll['log_writes_per_s_waiting']:.1f})")
for threads in (1, 2, 4, 8):
    b = runs[f"BM_EtcdThroughput/real_time/threads:{threads}"]
    print(f"{threads} locker(s) on {threads} key(s), 3 members: {b['items_per_second']:6.0f} take + give-up per second")
PY

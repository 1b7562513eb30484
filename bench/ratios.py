"""Prints median times from a Google Benchmark JSON file, each beside its
baseline from the same run."""
import json
import sys


def baseline_of(name):
    """The run a benchmark is compared with, or None."""
    family, _, arg = name.partition("/")
    if family.endswith("_Locker"):
        return family.replace("_Locker", "_Floor") + "/" + arg
    if family == "BM_Retake" and arg != "1":
        return "BM_Retake/1"
    return None


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
    print("| benchmark | median ns | baseline | ratio |")
    print("| --- | ---: | --- | ---: |")
    for name, ns in median.items():
        base = baseline_of(name)
        if base in median:
            print(f"| {name} | {ns:.1f} | {base} | {ns / median[base]:.2f}x |")
        else:
            print(f"| {name} | {ns:.1f} | | |")


if __name__ == "__main__":
    main(sys.argv[1])

"""Prints the median of every benchmark in one or more Google Benchmark JSON
files, each beside the run it is compared with from the same session."""
import json
import sys

PEERS = ("_QLockFile", "_BoostFileLock", "_PyFileLock")


def baseline_of(name):
    """The run a benchmark is compared with, or None."""
    family, _, arg = name.partition("/")
    if family.startswith("BM_Retake"):
        return None if name == "BM_Retake/1" else "BM_Retake/1"
    if family.endswith("_Locker"):
        return family.replace("_Locker", "_Floor") + "/" + arg
    for peer in PEERS:
        if family.endswith(peer):
            return family.replace(peer, "_Locker") + "/" + arg
    if family == "BM_Command_Moxlock":
        return "BM_Command_Flock/" + arg
    return None


def main(paths):
    median, labels, counters = {}, {}, {}
    for path in paths:
        with open(path) as f:
            for run in json.load(f)["benchmarks"]:
                if run.get("aggregate_name") == "median":
                    # Times in ns whatever unit the benchmark reports in.
                    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
                    median[run["run_name"]] = run["real_time"] * scale
                    labels[run["run_name"]] = run.get("label", "")
                    # What a benchmark measures besides its time (CPU share
                    # of waiters, whether a writer got in, a paired ratio).
                    counters[run["run_name"]] = ", ".join(
                        f"{key} {run[key]:.4g}" for key in ("cpu_percent", "waited_ms", "writer_got_in", "ratio")
                        if key in run)
    print("| benchmark | folder | median ns | compared with | ratio | counters |")
    print("| --- | --- | ---: | --- | ---: | --- |")
    for name, ns in sorted(median.items()):
        base = baseline_of(name)
        ratio = f"{ns / median[base]:.2f}x" if base in median else ""
        print(f"| {name} | {labels[name]} | {ns:.1f} | {base if ratio else ''} | {ratio} | {counters[name]} |")


if __name__ == "__main__":
    main(sys.argv[1:])

"""Python's filelock on the same folders as the C++ benchmarks.

FileLock is flock(2) on Linux, re-entrant per object (a held lock's acquire
only counts), and keeps its file: it never deletes it. Prints Google
Benchmark-style JSON so bench/ratios.py can put it beside the rest.
"""
import json
import os
import statistics
import sys
import time

from filelock import FileLock, Timeout

REPETITIONS = 5


def per_op_ns(op, count):
    samples = []
    for _ in range(REPETITIONS):
        start = time.perf_counter_ns()
        for _ in range(count):
            op()
        samples.append((time.perf_counter_ns() - start) / count)
    return statistics.median(samples)


def measure(folder):
    path = os.path.join(folder, "database.lck")
    lock = FileLock(path, timeout=0)

    def take_give_up():
        lock.acquire()
        lock.release()

    results = {"take_give_up": per_op_ns(take_give_up, 5000)}

    holder = FileLock(path, timeout=0)
    holder.acquire()
    other = FileLock(path, timeout=0)

    def refusal():
        try:
            other.acquire()
        except Timeout:
            return
        raise RuntimeError("taken twice")

    results["refusal"] = per_op_ns(refusal, 5000)

    def retake():
        holder.acquire()
        holder.release()

    results["retake"] = per_op_ns(retake, 100000)
    holder.release()
    os.unlink(path)
    return results


def main(disk, shm):
    runs = []
    for label, arg, folder in (("disk", 0, disk), ("shm", 1, shm)):
        os.makedirs(folder, exist_ok=True)
        for name, ns in measure(folder).items():
            family = {"take_give_up": "BM_TakeGiveUp_PyFileLock",
                      "refusal": "BM_Refusal_PyFileLock",
                      "retake": "BM_Retake_PyFileLock"}[name]
            runs.append({"run_name": f"{family}/{arg}", "aggregate_name": "median",
                         "real_time": ns, "label": label})
    json.dump({"benchmarks": runs}, sys.stdout, indent=1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

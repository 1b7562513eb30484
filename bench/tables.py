"""Turns one run of the benchmarks into the tables of docs/benchmarks.md and
the README's Speed table, so that every figure printed there comes from the
same run and the README's table is a copy of the one in docs/benchmarks.md.

    python3 bench/tables.py [--only NAME] [--write FILE...] native.json [python.json] [etcd.json]

Without --write the tables are printed (--only: just that one). With it, each file's blocks between
"<!-- bench:NAME -->" and "<!-- /bench:NAME -->" are replaced by the table
NAME of this run (a file holds the blocks it wants; a block this run cannot
fill is an error, not a stale table left in place).
"""
import json
import os
import re
import subprocess
import sys

FOLDERS = (("0", "disk"), ("1", "shm"))


def describe():
    try:
        return subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


class Run:
    """The aggregates of every benchmark of one or more JSON files."""

    def __init__(self, paths):
        # The code measured: as bench/run.sh saw it before the run (the
        # tables it writes would make the tree look changed).
        self.commit = os.environ.get("MOXLOCKER_BENCH_COMMIT") or describe()
        self.runs = {}  # (run_name, aggregate) -> entry
        self.failed = {}  # run_name -> its error: a figure it would give is no figure
        self.context = None
        for path in paths:
            with open(path) as f:
                data = json.load(f)
            if self.context is None and "context" in data:
                self.context = data["context"]
            for entry in data["benchmarks"]:
                if entry.get("error_occurred"):
                    self.failed[entry["run_name"]] = entry.get("error_message", "failed")
                    continue
                if "aggregate_name" in entry:
                    self.runs[(entry["run_name"], entry["aggregate_name"])] = entry
                else:  # a run without repetitions is its own median and mean
                    self.runs[(entry["run_name"], "median")] = self.runs[(entry["run_name"], "mean")] = entry

    def name(self, prefix):
        """The run called prefix, or prefix followed by its settings
        (""): the tables need not know them."""
        found = [name for name, aggregate in self.runs if aggregate == "median" and
                 (name == prefix or name.startswith(prefix + "/") and not name[len(prefix) + 1].isdigit())]
        failed = [f"{name}: {error}" for name, error in self.failed.items()
                  if name == prefix or name.startswith(prefix + "/") and not name[len(prefix) + 1].isdigit()]
        if failed:
            raise SystemExit(f"tables.py: {prefix} failed in this run ({'; '.join(failed)})")
        if len(found) != 1:
            raise SystemExit(f"tables.py: {prefix} is not in this run" if not found else
                             f"tables.py: {prefix} names several runs: {', '.join(found)}")
        return found[0]

    def has(self, prefix):
        try:
            self.name(prefix)
            return True
        except SystemExit:
            return False

    def entry(self, prefix, aggregate="median"):
        name = self.name(prefix)
        try:
            return self.runs[(name, aggregate)]
        except KeyError:
            raise SystemExit(f"tables.py: {name} ({aggregate}) is not in this run") from None

    def ns(self, name, aggregate="median"):
        """Real time in ns, whatever unit the benchmark reports in."""
        entry = self.entry(name, aggregate)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
        return entry["real_time"] * scale

    def counter(self, name, key, aggregate="median"):
        entry = self.entry(name, aggregate)
        if key not in entry:
            raise SystemExit(f"tables.py: {name} has no counter {key}")
        return entry[key]

    def repetitions(self, name):
        return int(self.entry(name).get("repetitions", 1))


def us(ns):
    value = ns / 1e3
    return f"{value:,.0f} µs" if value >= 100 else f"{value:.1f} µs" if value >= 10 else f"{value:.2f} µs"


def ms(ns):
    value = ns / 1e6
    return f"{value:,.0f} ms" if value >= 100 else f"{value:.1f} ms" if value >= 10 else f"{value:.2f} ms"


def times(ratio):
    return f"{ratio:.2f}x"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "| " + " | ".join("---" if i == 0 else "---:" for i in range(len(header))) + " |"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


# The locker's operations measured side by side with their floors: what, the
# benchmark family, its arguments for folder {f}.
PAIRS = (("take + give-up", "TakeGiveUp", "{f}/0"),
         ("a reader's take + give-up", "TakeGiveUp", "{f}/1"),
         ("a second reader joining and leaving", "SecondReader", "{f}"),
         ("refusal", "Refusal", "{f}"))


def paired(run, family, arg):
    """The locker's time and its paired ratio to the floor."""
    name = f"BM_{family}_Paired/{arg}"
    return run.ns(name), run.counter(name, "ratio")


def wake(run, folder):
    """The floor, AcquireWaiting and AcquireWithin woken in turn (paired), in ns."""
    name = f"BM_Wake_Paired/{folder}"
    return tuple(run.counter(name, key) * 1e3 for key in ("floor_us", "waiting_us", "within_us"))


def idle_cpu(run, deadline):
    return run.counter(f"BM_IdleWaitersCpu/0/{deadline}", "cpu_percent")


def writer(run, hold):
    name = f"BM_WriterAmongReaders/{hold}"
    got_in = round(run.counter(name, "writer_got_in", "mean") * run.repetitions(name))
    return got_in, run.repetitions(name), run.counter(name, "waited_ms")


def block_summary(run):
    rows = []
    for what, family, arg in PAIRS:
        cells = []
        for folder, _ in FOLDERS:
            time, ratio = paired(run, family, arg.format(f=folder))
            cells.append(f"{us(time)}, {times(ratio)} its floor")
        rows.append([what] + cells)
    cells = []
    for folder, _ in FOLDERS:
        theirs = run.ns(f"BM_TakeGiveUp_QLockFile/{folder}")
        ours = run.ns(f"BM_TakeGiveUp_Locker/{folder}/0")
        cells.append(f"{us(theirs)} ({theirs / ours:.1f}x ours)")
    rows.append(["`QLockFile` take + unlock"] + cells)
    one, many = run.ns("BM_Retake/1"), run.ns("BM_Retake/10000")
    rows.append(["re-take of a held key", f"{one:.0f} ns with 1 key held, {many:.0f} ns with 10,000", ""])
    cells = []
    for folder, _ in FOLDERS:
        ours, theirs = run.ns(f"BM_Command_Moxlock/{folder}"), run.ns(f"BM_Command_Flock/{folder}")
        cells.append(f"{ms(ours)}, {times(ours / theirs)} `flock -n`")
    rows.append(["`moxlock … -- true` against `flock -n … true`"] + cells)
    for what, pick in (("`AcquireWaiting` woken after a release", 1), ("`AcquireWithin` woken after a release", 2)):
        cells = []
        for folder, _ in FOLDERS:
            figures = wake(run, folder)
            cells.append(f"{us(figures[pick])}, {times(figures[pick] / figures[0])} a thread blocked in `flock`")
        rows.append([what] + cells)
    rows.append(["50 idle waiters' CPU", f"`AcquireWaiting` {idle_cpu(run, 0):.3f} %, `AcquireWithin` "
                 f"{idle_cpu(run, 1):.3f} % of a core", ""])
    got_in, reps, waited = writer(run, 30)
    rows.append(["a writer among 4 readers holding 30 ms", "", f"got in {got_in} of {reps} times, "
                 f"median wait {waited:.0f} ms"])
    if run.has("BM_EtcdTakeGiveUp_Locker"):
        ours, inline = run.ns("BM_EtcdTakeGiveUp_Locker"), run.ns("BM_EtcdTakeGiveUp_Inline")
        rows.append(["etcd (one member): take + give-up", f"{ms(ours)}, {times(ours / inline)} the same "
                     "transactions inline", ""])
    if run.has("BM_EtcdCommand_Moxlock"):
        ours, theirs = run.ns("BM_EtcdCommand_Moxlock"), run.ns("BM_EtcdCommand_Etcdctl")
        rows.append(["etcd: `moxlock … -- true` against `etcdctl lock … true`",
                     f"{ms(ours)}, {times(ours / theirs)} `etcdctl lock`", ""])
    return table(["", "disk (ext4)", "memory (tmpfs)"], rows)


def block_folders(run):
    rows = []
    for what, family, arg in PAIRS:
        for folder, label in FOLDERS:
            time, ratio = paired(run, family, arg.format(f=folder))
            floor = time / ratio
            peers = []
            if (family, arg) in (("TakeGiveUp", "{f}/0"), ("Refusal", "{f}")):
                separate = run.ns(f"BM_{family}_Locker/{folder}" + ("/0" if family == "TakeGiveUp" else ""))
                for peer in ("QLockFile", "BoostFileLock", "PyFileLock"):
                    name = f"BM_{family}_{peer}/{folder}"
                    peers.append(f"{us(run.ns(name))} ({run.ns(name) / separate:.2f}x)" if run.has(name) else "-")
            else:
                peers = ["-", "-", "-"]
            rows.append([what, label, us(time), us(floor), times(ratio)] + peers)
    return table(["operation", "folder", "TMoxLocker", "floor", "ratio to floor (paired)", "QLockFile (times ours)",
                  "boost file_lock (times ours)", "Python filelock (times ours)"], rows)


def block_retake(run):
    one, many = run.ns("BM_Retake/1"), run.ns("BM_Retake/10000")
    rows = [["re-take of a held key, 1 key held", f"{one:.1f} ns", ""],
            ["re-take of a held key, 10,000 keys held", f"{many:.1f} ns", f"{many / one:.2f}x the 1-key case"]]
    if run.has("BM_Retake_PyFileLock/1"):
        theirs = run.ns("BM_Retake_PyFileLock/1")
        rows.append(["Python filelock's re-entrant acquire + release (shm)", f"{theirs:,.0f} ns",
                     f"{theirs / one:.1f}x ours"])
    return table(["operation", "time", "compared"], rows)


def block_commands(run):
    rows = []
    for folder, label in FOLDERS:
        ours, theirs = run.ns(f"BM_Command_Moxlock/{folder}"), run.ns(f"BM_Command_Flock/{folder}")
        rows.append([label, ms(theirs), ms(ours), times(ours / theirs)])
    return table(["folder", "`flock -n FILE /bin/true`", "`moxlock -d DIR Database -- /bin/true`", "ratio"], rows)


def block_wake(run):
    rows = []
    for folder, label in FOLDERS:
        floor, waiting, within = wake(run, folder)
        retry = run.ns(f"BM_Wake_RetryEvery1ms/{folder}")
        rows.append([label, us(floor), f"{us(waiting)} ({times(waiting / floor)})", f"{us(within)} ({times(within / floor)})",
                     f"{us(retry)} ({times(retry / floor)})"])
    return table(["folder", "a thread blocked in `flock(2)` (floor)", "`AcquireWaiting`", "`AcquireWithin`",
                  "`Acquire` retried every 1 ms (not paired)"], rows)


SITUATIONS = ("idle", "another process tries the key every 1 ms",
              "another process opens and closes the lock file in a loop", "50 other keys of the folder churn")


def block_waiters(run):
    rows = []
    for situation, what in enumerate(SITUATIONS):
        cells = []
        for deadline in (0, 1):
            name = f"BM_IdleWaitersCpu/{situation}/{deadline}"
            cells.append(f"{run.counter(name, 'cpu_percent'):.3f} %")
        rows.append([what] + cells)
    return table(["situation (50 waiters, key held)", "`AcquireWaiting`", "`AcquireWithin`"], rows)


def block_writer(run):
    rows = []
    for hold in (2, 30):
        got_in, reps, waited = writer(run, hold)
        rows.append([f"{hold} ms", f"{got_in} of {reps}", f"{waited:.1f} ms"])
    return table(["each reader holds", "writer got in (2 s limit)", "median wait"], rows)


def block_etcd(run):
    def pair(ours, inline):
        a, b = run.ns(ours), run.ns(inline)
        return f"{ms(a)} / {ms(b)} ({times(a / b)})"
    watch = "BM_EtcdWake_Watch"
    poll = "BM_EtcdWake_Poll"
    rows = [["take + give-up: `TMoxLocker` / the same transactions inline",
             pair("BM_EtcdTakeGiveUp_Locker", "BM_EtcdTakeGiveUp_Inline")],
            ["refusal: `TMoxLocker` / the same transaction inline",
             pair("BM_EtcdRefusal_Locker", "BM_EtcdRefusal_Inline")],
            ["waiter woken after a give-up: watch / polling 5 ms doubling to 250 ms",
             f"{ms(run.ns(watch))} / {ms(run.ns(poll))}"],
            ["writes to the cluster's log during one second of waiting: watch / polling",
             f"{run.counter(watch, 'log_writes_per_s_waiting'):.1f} / {run.counter(poll, 'log_writes_per_s_waiting'):.1f}"]]
    if run.has("BM_EtcdCommand_Moxlock"):
        rows.append(["`moxlock -d etcd://… Database -- /bin/true` / `etcdctl lock KEY /bin/true`",
                     pair("BM_EtcdCommand_Moxlock", "BM_EtcdCommand_Etcdctl")])
    throughput = [f"{run.entry(f'BM_EtcdThroughput/real_time/threads:{n}')['items_per_second']:,.0f}"
                  for n in (1, 2, 4, 8)]
    rows.append(["take + give-up per second, three members, 1 / 2 / 4 / 8 lockers on as many keys",
                 " / ".join(throughput)])
    return table(["", "one member (three for the last row)"], rows)


def block_targets(run):
    rows = []

    def row(target, text, met):
        rows.append([target, text, "met" if met else "**not met**"])

    for what, family, arg in PAIRS:
        ratios = [paired(run, family, arg.format(f=folder))[1] for folder, _ in FOLDERS]
        row(f"{what} ≤ 1.10x its floor", f"{times(ratios[0])} disk, {times(ratios[1])} shm", max(ratios) <= 1.10)
    for what, pick in (("`AcquireWaiting`", 1), ("`AcquireWithin`", 2)):
        ratios = [wake(run, folder)[pick] / wake(run, folder)[0] for folder, _ in FOLDERS]
        row(f"{what} wakes within 1.5x of a thread blocked in `flock`",
            f"{times(ratios[0])} disk, {times(ratios[1])} shm", max(ratios) <= 1.5)
    ratios = [run.ns(f"BM_Command_Moxlock/{f}") / run.ns(f"BM_Command_Flock/{f}") for f, _ in FOLDERS]
    row("`moxlock` within 1.2x of `flock(1)` per command",
        f"{times(ratios[0])} disk, {times(ratios[1])} shm", max(ratios) <= 1.2)
    speedups = [run.ns(f"BM_TakeGiveUp_QLockFile/{f}") / run.ns(f"BM_TakeGiveUp_Locker/{f}/0") for f, _ in FOLDERS]
    row("take + give-up ≥ 50x faster than `QLockFile` on disk", f"{speedups[0]:.1f}x", speedups[0] >= 50)
    one, many = run.ns("BM_Retake/1"), run.ns("BM_Retake/10000")
    row("re-take with 10,000 keys held ≤ 1.5x the 1-key case", times(many / one), many / one <= 1.5)
    if run.has("BM_Retake_PyFileLock/1"):
        speedup = run.ns("BM_Retake_PyFileLock/1") / one
        row("re-take ≥ 20x faster than Python filelock's re-entrant acquire", f"{speedup:.1f}x", speedup >= 20)
    got_in, reps, waited = writer(run, 30)
    row("a waiting writer gets in among readers holding 30 ms, well under 1 s",
        f"{got_in} of {reps}, median {waited:.0f} ms", got_in == reps and waited < 1000)
    return table(["target", "this run", ""], rows)


def block_run(run):
    context = run.context or {}
    commit = run.commit
    load = ", ".join(f"{value:.2f}" for value in context.get("load_avg", []))
    return (f"Run of {context.get('date', 'an unknown date')} at commit `{commit}`: "
            f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
            f"load average {load or 'unknown'} when it began.")


BLOCKS = {"run": block_run, "summary": block_summary, "folders": block_folders, "retake": block_retake,
          "commands": block_commands, "wake": block_wake, "waiters": block_waiters, "writer": block_writer,
          "etcd": block_etcd, "targets": block_targets}


def write(path, run):
    with open(path) as f:
        text = f.read()

    def fill(match):
        name = match.group(1)
        if name not in BLOCKS:
            raise SystemExit(f"tables.py: {path} asks for an unknown table {name}")
        return f"<!-- bench:{name} -->\n{BLOCKS[name](run)}\n<!-- /bench:{name} -->"

    new = re.sub(r"<!-- bench:(\w+) -->\n.*?<!-- /bench:\1 -->", fill, text, flags=re.S)
    with open(path, "w") as f:
        f.write(new)


def main(argv):
    targets, only = [], None
    while argv and argv[0] in ("--write", "--only"):
        if argv[0] == "--write":
            targets.append(argv[1])
        else:
            only = argv[1]
        argv = argv[2:]
    run = Run(argv)
    if not targets:
        for name, make in BLOCKS.items():
            if only not in (None, name):
                continue
            try:
                print(f"## {name}\n\n{make(run)}\n")
            except SystemExit as missing:
                print(f"## {name}\n\n({missing})\n")
    for path in targets:
        write(path, run)


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Benchmark runner: twk against cp, rsync, tar and rclone on the generated datasets.

Every run starts from a dropped page cache, is timed with /usr/bin/time -v (wall,
CPU, peak memory) plus a flush of the destination file system, and ends with a
full check of the copy against its source (verify.py). A run whose tool fails,
or whose copy differs, is a FAIL and stays out of the medians. Tools take turns
(twk, peer, twk, peer, ...) so that drifting machine state hits all of them.

Run bench/run.sh --help for the options.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep bench/ free of __pycache__
import chart  # noqa: E402
import disk  # noqa: E402
import gen  # noqa: E402
import verify  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
MiB = 1 << 20

# Which tools each scenario compares, twk first. "noop" and "change" re-run over a
# complete copy; "change" first alters 1% of its files; "verify" copies and then proves the copy
# (twk --verify against a copy followed by a separate comparison: cp -a then diff -r, rclone copy
# then rclone check);
# "delete" removes a complete copy (twk --cmd=delete against rm -rf); "move" moves a staged
# copy of the dataset to the second volume (twk --cmd=move against mv).
SCENARIOS = {
    "copy": ["twk", "cp", "rsync", "tar", "rclone"],
    "noop": ["twk", "cp", "rsync"],
    "change": ["twk", "cp", "rsync"],
    "verify": ["twk", "cp", "rclone"],
    "delete": ["twk", "rm"],
    "move": ["twk", "mv"],
}
TOOLS = ["twk", "cp", "rsync", "tar", "rclone", "rm", "mv"]
# With --compare, a second twk binary runs each twk scenario right after twk: "twk*" (an older
# build, say), so that two builds are measured side by side in one run.
COMPARED = "twk*"
TITLES = {"copy": "first copy", "noop": "no-op re-run", "change": "re-run after changing 1% of files",
          "verify": "copy with verification", "delete": "deleting a complete copy",
          "move": "moving to the other volume"}
# The second volume is measured for the first copy only; the other scenarios stay on one.
PLAN = [("copy", "same"), ("copy", "other"), ("noop", "same"), ("change", "same"), ("verify", "same"),
        ("delete", "same"), ("move", "other")]
# Scenarios that start from a complete copy in the destination.
ON_COMPLETE_COPY = ("noop", "change", "delete")


def label(tool, scenario):
    rerun = scenario in ("noop", "change")
    twk = {"verify": "twk --verify", "delete": "twk --cmd=delete", "move": "twk --cmd=move"}.get(
        scenario, "twk")
    if tool == COMPARED:
        return label("twk", scenario).replace("twk", COMPARED, 1)
    if scenario == "verify" and tool != "twk":
        return {"cp": "cp -a + diff -r", "rclone": "rclone copy + check"}[tool]
    return {"twk": twk, "cp": "cp -au" if rerun else "cp -a", "rsync": "rsync -a", "tar": "tar | tar",
            "rclone": "rclone copy", "rm": "rm -rf", "mv": "mv"}[tool]


def staged(src):
    """Where a move's source is staged: a copy of the dataset beside it, on the same volume."""
    return os.path.join(os.path.dirname(src) + ".move-stage", os.path.basename(src))


def command(tool, scenario, src, dst, opts):
    """The command that copies src into dst/<basename of src> (or, to delete, removes that copy)."""
    name, parent = os.path.basename(src), os.path.dirname(src)
    if tool == COMPARED:
        cmd = command("twk", scenario, src, dst, opts)
        return [opts.compare if c == opts.twk else c for c in cmd]
    if scenario == "delete":
        target = os.path.join(dst, name)
        return [opts.twk, "--cmd=delete", target] if tool == "twk" else ["rm", "-rf", target]
    if scenario == "move":
        if tool == "twk":
            return [opts.twk, "--cmd=move", "--bufsize=%d" % opts.bufsize, staged(src), "--to=" + dst + "/"]
        return ["mv", staged(src), dst + "/"]
    if tool == "twk":
        cmd = [opts.twk, "--cmd=diff", "--bufsize=%d" % opts.bufsize]
        if scenario == "verify":
            cmd.append("--verify")
        return cmd + [src, "--to=" + dst + "/"]
    if tool == "cp" and scenario == "verify":
        return ["bash", "-c", 'cp -a "$1" "$2/" && diff -r "$1" "$2/$3"', "cp", src, dst, name]
    if tool == "cp":
        return ["cp", "-au" if scenario in ("noop", "change") else "-a", src, dst + "/"]
    if tool == "rsync":
        return ["rsync", "-a", src, dst + "/"]
    if tool == "tar":
        # pax format keeps nanosecond mtimes; pipefail so a failing reader is seen.
        return ["bash", "-c", 'set -o pipefail; tar -C "$1" --format=posix -cf - "$2" | tar -C "$3" -xpf -',
                "tar", parent, name, dst]
    if tool == "rclone":
        n = str(max(8, 2 * (os.cpu_count() or 1)))
        cmd = ["rclone", "copy", "-q", "--local-no-check-updated", "--links", "--metadata",
               "--transfers", n, "--checkers", n]
        cmd += ["--ignore-checksum", src, os.path.join(dst, name)]  # the check is the next step
        if scenario != "verify":
            return cmd
        check = ["rclone", "check", "-q", "--checkers", n, src, os.path.join(dst, name)]
        return ["bash", "-c", '"${@:2:$1}" && "${@:$(($1 + 2))}"', "copy-then-check",
                str(len(cmd))] + cmd + check
    raise ValueError(tool)


class Log:
    """Prints and keeps a copy for the results file."""

    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        print(text, flush=True)
        self.lines.append(text)


def machine():
    def first(path, key):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"
    mem = first("/proc/meminfo", "MemTotal").split()[0]
    return {"cpu": first("/proc/cpuinfo", "model name"), "nproc": os.cpu_count(),
            "memory": "%.1f GiB" % (int(mem) / (1 << 20)) if mem.isdigit() else "?",
            "kernel": platform.release()}


def mount_of(path):
    """(mount point, device, fs type) of the file system that holds path."""
    best = ("/", "?", "?")
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            point = left.split()[4].replace("\\040", " ")
            fstype, device = right.split()[:2]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best[0]):
                best = (point, device, fstype)
    return best


def disk_text(path):
    point, device, fstype = mount_of(path)
    return "%s %s, %.1f GiB, mounted on %s" % (device, fstype, shutil.disk_usage(path).total / (1 << 30), point)


def version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout
        return out.splitlines()[0].strip() if out else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "missing"


def drop_caches():
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def empty_dir(path):
    if os.path.lexists(path):
        shutil.rmtree(path)
    os.makedirs(path)


def parse_time(path):
    """User+system seconds and peak RSS in bytes from /usr/bin/time -v output."""
    cpu, rss = 0.0, 0
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            if key in ("User time (seconds)", "System time (seconds)"):
                cpu += float(value)
            elif key == "Maximum resident set size (kbytes)":
                rss = int(value) * 1024
    return cpu, rss


def kill_group(p):
    """Kills a run's whole process group and waits until every member is gone, so
    that nothing still holds the destination open when it is removed."""
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    for _ in range(500):
        try:
            os.killpg(p.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.01)


def run_timed(cmd, env, flush_dir, timeout, scratch, flush):
    """Runs cmd under /usr/bin/time -v; returns (exit code, wall s, cpu s, rss bytes, output tail)."""
    timefile = os.path.join(scratch, "time.txt")
    out = os.path.join(scratch, "output.txt")
    with open(out, "wb") as o:
        t0 = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", timefile] + cmd, stdout=o, stderr=o,
                             stdin=subprocess.DEVNULL, env=env, cwd=scratch, start_new_session=True)
        try:
            rc = p.wait(timeout=timeout)
        except BaseException:
            kill_group(p)
            raise
        if flush:
            subprocess.run(["sync", "-f", flush_dir], check=False)
        wall = time.perf_counter() - t0
    with open(out, "rb") as o:
        tail = o.read()[-2000:].decode("utf-8", "replace").strip().splitlines()
    cpu, rss = parse_time(timefile)
    return rc, wall, cpu, rss, (tail[-1] if tail else "")


def age_files(root, manifest, seed):
    """Makes 1% of the files in a complete copy older and different, as edits in the source would."""
    files = sorted(r for r, rec in manifest.items() if rec[0] == "file")
    picked = random.Random("change/%d" % seed).sample(files, max(1, round(len(files) / 100)))
    for rel in picked:
        path = os.path.join(root, rel)
        _, size, mode, mtime, _ = manifest[rel]
        os.chmod(path, mode | 0o600)
        with open(path, "r+b") as f:
            head = f.read(4096)
            f.seek(0)
            f.write(bytes(b ^ 0xFF for b in head))
        os.chmod(path, mode)
        old = mtime - 3600 * 10**9
        os.utime(path, ns=(old, old))
    return len(picked)


def probe_twk(opts, scratch):
    """Finds out whether twk runs jobs at all: ('ok'|'skip'|'broken', reason)."""
    if not opts.twk:
        return "skip", "no twk binary (build it with scripts/build.sh release, or pass --twk)"
    base = os.path.join(scratch, "probe")
    shutil.rmtree(base, ignore_errors=True)
    src, dst = os.path.join(base, "src"), os.path.join(base, "dst")
    os.makedirs(src)
    os.makedirs(dst)
    with open(os.path.join(src, "probe.txt"), "w") as f:
        f.write("probe\n")
    try:
        r = subprocess.run(command("twk", "copy", src, dst, opts), capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "broken", "probe job did not finish: %s" % e
    copied = os.path.join(dst, "src", "probe.txt")
    try:
        with open(copied) as f:
            ok = f.read() == "probe\n"
    except OSError:
        ok = False
    shutil.rmtree(base, ignore_errors=True)
    if ok:
        return "ok", ""
    if r.returncode == 0:
        return "skip", "twk cannot run jobs yet (a probe job exited 0 and copied nothing)"
    return "broken", "probe job failed with exit %d" % r.returncode


class SecondVolume:
    """A second file system for the destination: a given directory, or one the runner
    mounts itself (a loop-mounted ext4 image or a tmpfs, root only) and removes after."""

    def __init__(self, kind, data, size):
        self.kind, self.data, self.size = kind, data, size
        self.mnt = self.img = None
        self.path, self.why = None, ""

    def __enter__(self):
        if self.kind is None:
            self.why = "not asked for"
            return self
        if self.kind not in ("loop", "tmpfs"):
            if os.path.isdir(self.kind):
                self.path = os.path.abspath(self.kind)
            else:
                self.why = "%s is not a directory" % self.kind
            return self
        if os.geteuid() != 0:
            self.why = "mounting a second volume needs root (or pass --second DIR)"
            return self
        self.mnt = tempfile.mkdtemp(prefix="second-", dir=self.data)
        try:
            if self.kind == "tmpfs":
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "twk-bench",
                                self.mnt], check=True, capture_output=True)
            else:
                self.img = self.mnt + ".img"
                with open(self.img, "wb") as f:
                    f.truncate(self.size)
                # Inode tables written now, not by a background thread during the runs.
                subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-i", "8192", "-E",
                                "lazy_itable_init=0,lazy_journal_init=0", self.img],
                               check=True, capture_output=True)
                subprocess.run(["mount", "-o", "loop", self.img, self.mnt], check=True, capture_output=True)
            self.path = self.mnt
        except (OSError, subprocess.CalledProcessError) as e:
            err = getattr(e, "stderr", b"") or b""
            self.why = "could not mount a %s: %s %s" % (self.kind, e, err.decode(errors="replace").strip())
            self.__exit__()
        return self

    def __exit__(self, *exc):
        if self.path and self.path == self.mnt:
            for _ in range(10):
                if subprocess.run(["umount", self.mnt], capture_output=True).returncode == 0:
                    break
                time.sleep(0.5)
            else:
                print("warning: %s is busy; detaching it lazily" % self.mnt, file=sys.stderr)
                subprocess.run(["umount", "-l", self.mnt], check=False)
            self.path = None
        if self.img and os.path.exists(self.img):
            os.remove(self.img)
        if self.mnt and os.path.isdir(self.mnt):
            os.rmdir(self.mnt)


def fmt_rate(n, secs):
    return "%.0f" % (n / secs) if secs > 0 else "-"


def megabytes(scenario, size, secs):
    """Copy throughput; a re-run copies little or nothing, so it gets none."""
    return fmt_rate(size / 1e6, secs) if scenario in ("copy", "verify") else "-"


class Bench:
    def __init__(self, opts, log):
        self.opts, self.log = opts, log
        self.runs = []
        self.clean = {}  # destination dir -> dataset whose complete cp -a copy sits there now
        self.drop_ok = None

    def dataset_info(self, name, manifest):
        files = [r for r in manifest.values() if r[0] == "file"]
        return len(files), sum(r[1] for r in files)

    def make_complete(self, src, dst, name):
        """Leaves a complete cp -a copy of src in dst, untimed; kept while runs leave it complete."""
        if self.clean.get(dst) == name:
            return
        empty_dir(dst)
        subprocess.run(["cp", "-a", src, dst + "/"], check=True)
        self.clean[dst] = name

    def one_run(self, tool, scenario, vol, name, src, dst, manifest, rnd, twk_state):
        o = self.opts
        rec = {"scenario": scenario, "volume": vol, "dataset": name, "tool": label(tool, scenario),
               "round": rnd, "status": "ok", "reason": ""}
        head = "  %-7s %-6s %-6s #%d %-16s" % (scenario, vol, name, rnd, rec["tool"])
        if tool in ("twk", COMPARED) and twk_state[0] == "skip":
            rec.update(status="SKIPPED", reason=twk_state[1])
            self.log(head + " SKIPPED (%s)" % twk_state[1])
            return rec
        if scenario in ON_COMPLETE_COPY:
            self.make_complete(src, dst, name)
            self.clean.pop(dst)
            if scenario == "change":
                age_files(os.path.join(dst, name), manifest, o.seed)
        else:
            self.clean.pop(dst, None)
            empty_dir(dst)
        if scenario == "move":
            empty_dir(os.path.dirname(staged(src)))
            subprocess.run(["cp", "-a", src, staged(src)], check=True)
        dropped = drop_caches()
        if self.drop_ok is None and not dropped:
            self.log("  warning: cannot drop the page cache (needs root): runs below are NOT cold-cache")
        self.drop_ok = dropped if self.drop_ok is None else self.drop_ok and dropped
        env = dict(os.environ, RCLONE_CONFIG="/dev/null", LC_ALL="C")
        try:
            rc, wall, cpu, rss, tail = run_timed(command(tool, scenario, src, dst, o), env, dst,
                                                  o.timeout, o.scratch, not o.no_flush)
        except subprocess.TimeoutExpired:
            rec.update(status="FAIL", reason="timed out after %d s" % o.timeout)
            self.log(head + " FAIL (%s)" % rec["reason"])
            return rec
        rec.update(wall=wall, cpu=cpu, rss=rss, exit=rc)
        if rc != 0:
            rec.update(status="FAIL", reason="exit %d: %s" % (rc, tail))
        elif scenario == "delete":
            if os.path.lexists(os.path.join(dst, name)):
                rec.update(status="FAIL", reason="the tree is still there")
        elif scenario == "move" and os.path.lexists(staged(src)):
            rec.update(status="FAIL", reason="the source is still there")
        else:
            try:
                problems = verify.compare(manifest, os.path.join(dst, name), limit=20)
            except OSError as e:
                problems = ["verification error: %s" % e]
            if problems:
                rec.update(status="FAIL", reason="copy differs: %s%s" % (
                    "; ".join(problems[:2]), " ..." if len(problems) > 2 else ""))
            elif scenario in ("noop", "change"):
                self.clean[dst] = name
        if rec["status"] != "ok":
            self.log("%s FAIL after %.2f s (%s)" % (head, wall, rec["reason"]))
            return rec
        files, size = self.dataset_info(name, manifest)
        self.log("%s wall %8.2f s  cpu %8.2f s  rss %8.1f MiB %8s files/s %8s MB/s  ok" % (
            head, wall, cpu, rss / MiB, fmt_rate(files, wall), megabytes(scenario, size, wall)))
        return rec

    def block(self, scenario, vol, name, src, dst, manifest, twk_state):
        tools = [t for t in SCENARIOS[scenario] if t in self.opts.tools]
        if self.opts.compare and "twk" in tools:
            tools.insert(1, COMPARED)
        if scenario not in ON_COMPLETE_COPY and tools:
            # An untimed round 0 first: the first copy after a large tree was removed is slower
            # (measured: 4 x 1 GiB after removing the mixed set's copy 5.2 s and 2.4 s processor
            # time, then 4.0 s and 0.7 s; likely ext4 finding room in the freed space), and
            # without this that is always the first tool's run.
            warm = "cp" if "cp" in tools else tools[0]
            self.one_run(warm, scenario, vol, name, src, dst, manifest, 0, twk_state)
        for rnd in range(1, self.opts.rounds + 1):
            # Each round starts with the next tool: on this kind of machine a run's place in the
            # order moves its time by up to 2x (the mixed set by hand, cp -a before twk: twk
            # 7.5-9.0 s and cp -a 9.4-18.6 s; in the fixed order, twk first: 8.0-12.5 and
            # 8.3-15.2 s).
            turn = (rnd - 1) % len(tools)
            for tool in tools[turn:] + tools[:turn]:
                self.runs.append(self.one_run(tool, scenario, vol, name, src, dst, manifest, rnd, twk_state))
        if scenario == "move":
            shutil.rmtree(os.path.dirname(staged(src)), ignore_errors=True)


# The fio figure each first copy reads against: files per second for small files, bytes for the rest.
DISK_ROW = {"small": ("small-file creation, 1 thread", "cold small-file reads, 1 thread"),
            "mixed": ("direct sequential write",), "large": ("direct sequential write",)}


def disk_rows(name, limits, log):
    for what in DISK_ROW.get(name, ()):
        value, unit = limits.get(what, (None, ""))
        if value is not None:
            log("  %-16s %s: %.0f %s" % ("the disk", what, value, unit))


def markdown(runs, infos):
    """The medians as a Markdown table for the README: one row per scenario, volume and
    dataset, one column per tool: median wall time, files/s or MB/s, CPU time and peak memory."""
    def column(tool):  # cp -a and cp -au share one
        return "cp -a (-au)" if tool.startswith("cp -a") else tool
    tools, rows = [], []
    for r in runs:
        if column(r["tool"]) not in tools:
            tools.append(column(r["tool"]))
        key = (r["scenario"], r["volume"], r["dataset"])
        if key not in rows:
            rows.append(key)
    lines = ["| scenario | dataset | " + " | ".join(t.replace("|", "\\|") for t in tools) + " |",
             "|---|---|" + "---|" * len(tools)]
    for scenario, vol, name in rows:
        files, size = infos[name]
        cells = []
        for tool in tools:
            ok = [r for r in runs if (r["scenario"], r["volume"], r["dataset"], column(r["tool"])) ==
                  (scenario, vol, name, tool) and r["status"] == "ok"]
            if not ok:
                cells.append("")
                continue
            wall = statistics.median(r["wall"] for r in ok)
            rate = ("%s files/s" % fmt_rate(files, wall) if scenario != "copy" or name == "small"
                    else "%s MB/s" % fmt_rate(size / 1e6, wall))
            cells.append("%.2f s, %s (cpu %.1f s, %.0f MiB)" % (
                wall, rate, statistics.median(r["cpu"] for r in ok), max(r["rss"] for r in ok) / MiB))
        lines.append("| %s, %s volume | %s | %s |" % (TITLES[scenario], vol, name, " | ".join(cells)))
    return "\n".join(lines) + "\n"


def summarize(runs, infos, limits, log):
    """Prints medians per block, each first copy with the disk's limits below it; returns
    {(scenario, volume, dataset, tool): median wall}."""
    medians = {}
    blocks = []
    for r in runs:
        key = (r["scenario"], r["volume"], r["dataset"])
        if key not in blocks:
            blocks.append(key)
    log("Summary: medians over the runs that passed (ratio = tool's time / twk's time; >1: twk faster)")
    for scenario, vol, name in blocks:
        files, size = infos[name]
        log("")
        log("%s, %s volume, %s (%d files, %.1f MB)" % (TITLES[scenario], vol, name, files, size / 1e6))
        log("  %-16s %5s %10s %10s %11s %10s %9s %9s" % (
            "tool", "ok", "wall", "cpu", "peak rss", "files/s", "MB/s", "ratio"))
        mine = [r for r in runs if (r["scenario"], r["volume"], r["dataset"]) == (scenario, vol, name)]
        tools = []
        for r in mine:
            if r["tool"] not in tools:
                tools.append(r["tool"])
        twk_tool = tools[0] if tools and tools[0].startswith("twk") else None
        for tool in tools:
            rs = [r for r in mine if r["tool"] == tool]
            ok = [r for r in rs if r["status"] == "ok"]
            if ok:
                medians[(scenario, vol, name, tool)] = statistics.median(r["wall"] for r in ok)
        base = medians.get((scenario, vol, name, twk_tool))
        for tool in tools:
            rs = [r for r in mine if r["tool"] == tool]
            ok = [r for r in rs if r["status"] == "ok"]
            count = "%d/%d" % (len(ok), len(rs))
            if not ok:
                why = "SKIPPED" if all(r["status"] == "SKIPPED" for r in rs) else "FAILED"
                log("  %-16s %5s %s (%s)" % (tool, count, why, rs[0]["reason"] if rs else ""))
                continue
            wall = medians[(scenario, vol, name, tool)]
            cpu = statistics.median(r["cpu"] for r in ok)
            rss = max(r["rss"] for r in ok)
            ratio = "%.2f" % (wall / base) if base else "n/a"
            log("  %-16s %5s %8.2f s %8.2f s %7.1f MiB %10s %9s %9s" % (
                tool, count, wall, cpu, rss / MiB, fmt_rate(files, wall), megabytes(scenario, size, wall), ratio))
        if scenario == "copy":
            disk_rows(name, limits, log)
    return medians


def goals(runs, medians, datasets, infos, limits, bufsize, twk_state, log):
    """The targets twk is built to meet, each with the figure measured in this run."""
    log("")
    log("Goals:")

    def show(text, value, target, higher_is_better=True):
        if value is None:
            log("  %-62s n/a (%s)" % (text, "twk skipped" if twk_state[0] == "skip" else "no passing runs"))
            return
        met = value >= target if higher_is_better else value <= target
        log("  %-62s %6.2f  %s" % (text, value, "met" if met else "NOT met"))

    def ratio(scenario, vol, name, num, den):
        a, b = medians.get((scenario, vol, name, num)), medians.get((scenario, vol, name, den))
        return a / b if a and b else None

    for vol in [v for v in ("same", "other") if any(r["volume"] == v for r in runs)]:
        if "small" in datasets:
            peers = [ratio("copy", vol, "small", t, "twk") for t in ("cp -a", "rsync -a", "tar | tar",
                                                                      "rclone copy")]
            peers = [p for p in peers if p]
            show("small, %s volume: best peer time / twk time (>= 3.0)" % vol, min(peers) if peers else None, 3.0)
        for name, target in (("mixed", 1.5), ("large", 1.0)):
            if name in datasets:
                show("%s, %s volume: cp -a time / twk time (>= %.1f)" % (name, vol, target),
                     ratio("copy", vol, name, "cp -a", "twk"), target)
        twk_large = medians.get(("copy", vol, "large", "twk"))
        limit = limits.get("direct sequential write", (None, ""))[0]
        if "large" in datasets and limit:
            show("large, %s volume: twk MB/s / the disk's direct writes (>= 0.8)" % vol,
                 infos["large"][1] / 1e6 / twk_large / limit if twk_large else None, 0.8)
    for name in datasets if any(r["scenario"] == "noop" for r in runs) else ():
        show("%s, no-op re-run: cp -au time / twk time (>= 1.5)" % name,
             ratio("noop", "same", name, "cp -au", "twk"), 1.5)
    for name in datasets if any(r["scenario"] == "verify" for r in runs) else ():
        plain = medians.get(("copy", "same", name, "twk"))
        ver = medians.get(("verify", "same", name, "twk --verify"))
        show("%s: twk --verify time / twk copy time (<= 1.6)" % name,
             ver / plain if ver and plain else None, 1.6, higher_is_better=False)
        show("%s: rclone copy + check time / twk --verify time (>= 2.0)" % name,
             ratio("verify", "same", name, "rclone copy + check", "twk --verify"), 2.0)
        # diff -r compares the pages cp -a left in memory, never what the disk holds: its time is
        # in the table beside the others, but it proves too little to be a goal.
        both = ratio("verify", "same", name, "cp -a + diff -r", "twk --verify")
        if both:
            log("  %-62s %6.2f  (no goal)" % ("%s: cp -a + diff -r time / twk --verify time" % name, both))
    rss = [r["rss"] for r in runs
           if r["tool"].startswith("twk") and not r["tool"].startswith(COMPARED) and r["status"] == "ok"]
    show("twk peak memory in MiB (<= buffer %d MiB + 64)" % bufsize,
         max(rss) / MiB if rss else None, bufsize + 64, higher_is_better=False)


def find_twk(given):
    for path in [given, os.environ.get("TWK_BIN"), os.path.join(TOP, "build", "release", "twk"),
                 shutil.which("twk")]:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    return None


def main(argv=None):
    ap = argparse.ArgumentParser(description="Benchmark twk against cp, rsync, tar and rclone.")
    ap.add_argument("--scale", choices=sorted(gen.SCALES), default="quick")
    ap.add_argument("--data", default=os.path.join(HERE, "data"), help="datasets and destinations")
    ap.add_argument("--results", default=os.path.join(HERE, "results"))
    ap.add_argument("--datasets", default=",".join(gen.DATASETS))
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--volumes", default="same,other", help="same, other or both (first copy only)")
    ap.add_argument("--second", default="loop",
                    help="second volume: loop (ext4 image), tmpfs, or a directory on a mounted one")
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--rounds", type=int, help="runs per tool (default: 3 quick, 5 full)")
    ap.add_argument("--twk", help="twk binary (default: $TWK_BIN, build/release/twk, PATH)")
    ap.add_argument("--compare", metavar="PATH",
                    help="a second twk binary, run after twk in each of its scenarios as %s" % COMPARED)
    ap.add_argument("--bufsize", type=int, default=512, help="twk's buffer size in MiB")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=3600, help="seconds per run")
    ap.add_argument("--no-flush", action="store_true",
                    help="do not count the destination flush (sync -f) in the wall time")
    ap.add_argument("--no-disk", action="store_true", help="do not measure the disk's limits with fio")
    ap.add_argument("--chart", metavar="JSON", help="only draw the chart of an earlier results file")
    o = ap.parse_args(argv)
    if o.chart:
        print("chart: %s" % chart.draw(o.chart, o.chart[:-len(".json")] + ".png"))
        return 0
    given = argv if argv is not None else sys.argv[1:]
    o.plan_given = any(a.split("=")[0] in ("--scenarios", "--volumes") for a in given)
    o.datasets = [d for d in o.datasets.split(",") if d]
    o.scenarios = [s for s in o.scenarios.split(",") if s]
    o.volumes = [v for v in o.volumes.split(",") if v]
    o.tools = [t for t in o.tools.split(",") if t]
    for values, known, what in ((o.datasets, gen.DATASETS, "dataset"), (o.scenarios, SCENARIOS, "scenario"),
                                (o.volumes, ("same", "other"), "volume"), (o.tools, TOOLS, "tool")):
        for v in values:
            if v not in known:
                ap.error("unknown %s %r (known: %s)" % (what, v, ", ".join(known)))
    o.rounds = o.rounds or 3
    if o.scale == "full" and not o.plan_given:
        # The full scale fits in half an hour: the first copy on the data's own volume and the
        # no-op re-run, the two the goals are set for. Others on request (--scenarios, --volumes).
        o.scenarios = [s for s in o.scenarios if s in ("copy", "noop")]
        o.volumes = [v for v in o.volumes if v == "same"]
    o.data, o.results = os.path.abspath(o.data), os.path.abspath(o.results)
    o.twk = find_twk(o.twk)
    o.compare = os.path.abspath(o.compare) if o.compare else None
    os.umask(0o022)
    os.makedirs(o.results, exist_ok=True)
    os.makedirs(o.data, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    log = Log()
    started = datetime.datetime.now()
    mach = machine()
    log("twk benchmark, %s scale, %s" % (o.scale, started.strftime("%Y-%m-%d %H:%M")))
    log("machine: %s, %s cores, %s memory, kernel %s" % (mach["cpu"], mach["nproc"], mach["memory"],
                                                        mach["kernel"]))
    log("data: %s (%s)" % (o.data, disk_text(o.data)))
    log("peers: %s; %s; %s; %s" % (version(["cp", "--version"]), version(["rsync", "--version"]),
                                   version(["tar", "--version"]), version(["rclone", "version"])))
    log("rounds: %d per tool, taking turns in an order that rotates each round, after an untimed round 0 of one tool; wall time %s the destination flush" % (
        o.rounds, "excludes" if o.no_flush else "includes"))

    with tempfile.TemporaryDirectory(prefix="scratch-", dir=o.data) as scratch:
        o.scratch = scratch
        twk_state = ("skip", "not in --tools") if "twk" not in o.tools else probe_twk(o, scratch)
        log("twk: %s%s" % (o.twk or "not found", "" if twk_state[0] == "ok" else " - " + twk_state[1]))

        sources, manifests, infos = {}, {}, {}
        for name in o.datasets:
            sources[name] = gen.generate(o.data, o.scale, o.seed, name, log=log)
            manifests[name] = verify.scan(sources[name])
        limits = {} if o.no_disk else disk.measure(o.data, o.scale, log)
        bench = Bench(o, log)
        for name in o.datasets:
            infos[name] = bench.dataset_info(name, manifests[name])

        plan = [(s, v) for s, v in PLAN if s in o.scenarios and v in o.volumes]
        need = max(sum(-(-r[1] // 4096) * 4096 + 4096 for r in manifests[n].values()) for n in o.datasets)
        second_kind = o.second if any(v == "other" for _, v in plan) else None
        with SecondVolume(second_kind, o.data, int(need * 1.15) + 256 * MiB) as second:
            if second_kind:
                log("second volume: %s" % ("%s (%s)" % (second.path, disk_text(second.path)) if second.path
                                           else "none - " + second.why))
                if second.path and os.stat(second.path).st_dev == os.stat(o.data).st_dev:
                    log("warning: the second volume is the data's own file system")
            log("")
            try:
                for name in o.datasets:
                    for scenario, vol in plan:
                        if vol == "other" and not second.path:
                            log("  %-7s %-6s %-6s SKIPPED (no second volume: %s)" % (scenario, vol, name,
                                                                                     second.why))
                            continue
                        dst = os.path.join(second.path if vol == "other" else os.path.join(o.data, o.scale),
                                           "dst")
                        bench.block(scenario, vol, name, sources[name], dst, manifests[name], twk_state)
                        shutil.rmtree(dst, ignore_errors=True)
                        bench.clean.pop(dst, None)
            finally:
                for vol_dst in (os.path.join(o.data, o.scale, "dst"),) + ((os.path.join(second.path, "dst"),)
                                                                          if second.path else ()):
                    shutil.rmtree(vol_dst, ignore_errors=True)

    log("")
    if not bench.drop_ok:
        log("NOTE: the page cache could not be dropped before every run; these are warm-cache figures.")
    medians = summarize(bench.runs, infos, limits, log)
    goals(bench.runs, medians, o.datasets, infos, limits, o.bufsize, twk_state, log)
    failed = [r for r in bench.runs if r["status"] == "FAIL"]
    log("")
    log("%d runs: %d ok, %d failed, %d skipped; took %.0f s" % (
        len(bench.runs), len(bench.runs) - len(failed) - sum(r["status"] == "SKIPPED" for r in bench.runs),
        len(failed), sum(r["status"] == "SKIPPED" for r in bench.runs),
        (datetime.datetime.now() - started).total_seconds()))
    stem = os.path.join(o.results, "%s-%s" % (started.strftime("%Y%m%d-%H%M%S"), o.scale))
    with open(stem + ".txt", "w") as f:
        f.write("\n".join(log.lines) + "\n")
    with open(stem + ".json", "w") as f:
        json.dump({"machine": mach, "scale": o.scale, "started": started.isoformat(), "runs": bench.runs,
                   "disk": {k: v for k, v in limits.items() if v[0] is not None},
                   "datasets": {n: {"files": f, "bytes": b} for n, (f, b) in infos.items()}},
                  f, indent=1)
    with open(stem + ".md", "w") as f:
        f.write(markdown(bench.runs, infos))
    print("results: %s.txt, %s.json, %s.md" % (stem, stem, stem))
    drawn = chart.draw(stem + ".json", stem + ".png")
    whole_plan = (set(o.datasets) == set(gen.DATASETS) and set(o.tools) == set(TOOLS)
                  and not o.compare)
    if drawn.endswith(".png") and o.scale == "full" and whole_plan:
        # The latest full-scale chart of the whole plan sits beside the README, which shows it;
        # a run of a part of it (one dataset, a comparison of builds) keeps its chart apart.
        shutil.copyfile(drawn, os.path.join(HERE, "chart-full.png"))
    print("chart: %s" % drawn)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

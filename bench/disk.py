"""The disk's own limits, measured with fio in the benchmark's data directory ("the disk" rows).

Three measurements, each sized to take seconds, so that every tool's figure can be read
against what the device gives on this run:
  - direct sequential writes of a new file (4 MiB pieces, 8 in flight, flushed at the end);
  - small-file creation (create and close, no data) on one and on two threads;
  - cold reads of small files (8 KiB, one read each, page cache dropped first) on one and on
    eight threads.
Each returns a rate, or None with the reason when fio is missing or fails.
"""

import json
import os
import shutil
import subprocess

MiB = 1 << 20

# Per scale: the sequential write's size, and the small files per thread.
SIZES = {"tiny": (64 * MiB, 200), "quick": (1024 * MiB, 2000), "full": (2048 * MiB, 4000)}


def _fio(args, cwd):
    out = subprocess.run(["fio", "--output-format=json", "--group_reporting"] + args, cwd=cwd,
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError((out.stderr or out.stdout).strip().splitlines()[-1:] or "fio failed")
    text = out.stdout[out.stdout.index("{"):]  # fio may print notes before its JSON
    return json.loads(text)["jobs"][0]


def _drop_caches():
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def measure(data_dir, scale, log):
    """{name: (value, unit) or (None, reason)}; prints one line per measurement."""
    limits = {}
    if not shutil.which("fio"):
        log("the disk: fio is missing (bench/deps.sh installs it); no limits measured")
        return limits
    size, files = SIZES.get(scale, SIZES["quick"])
    work = os.path.join(data_dir, "fio-disk")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    engine = "io_uring"

    def run(name, unit, job, args, pick, fresh=True, cold=False):
        if fresh:
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
        if cold:
            _drop_caches()
        try:
            limits[name] = (pick(_fio(["--name=" + job, "--directory=" + work] + args, work)),
                            unit)
            if unit:
                log("the disk: %-36s %10.0f %s" % (name, limits[name][0], unit))
        except (OSError, RuntimeError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
            limits[name] = (None, str(e))
            log("the disk: %-36s failed (%s)" % (name, e))

    try:
        run("direct sequential write", "MB/s", "seqwrite",
            ["--rw=write", "--bs=4M", "--direct=1", "--ioengine=" + engine, "--iodepth=8",
             "--size=%d" % size, "--end_fsync=1"],
            lambda j: j["write"]["io_bytes"] / 1e6 / (j["job_runtime"] / 1000.0))
        for threads in (1, 2):
            run("small-file creation, %d thread%s" % (threads, "s" if threads > 1 else ""), "files/s", "create",
                ["--ioengine=filecreate", "--nrfiles=%d" % files, "--filesize=4k", "--openfiles=1",
                 "--create_on_open=1", "--numjobs=%d" % threads],
                lambda j: j["read"]["iops"])
        # The files to read: eight sets, written once; each read then starts from a cold cache.
        run("layout", "", "smallfiles", ["--rw=write", "--bs=8k", "--filesize=8k", "--nrfiles=%d" % files,
                           "--numjobs=8", "--ioengine=psync", "--create_on_open=1"],
            lambda j: 0.0)
        limits.pop("layout", None)
        for threads in (1, 8):
            run("cold small-file reads, %d thread%s" % (threads, "s" if threads > 1 else ""), "files/s", "smallfiles",
                ["--rw=read", "--bs=8k", "--filesize=8k", "--nrfiles=%d" % files,
                 "--numjobs=%d" % threads, "--ioengine=psync", "--openfiles=1",
                 "--file_service_type=sequential"],
                lambda j: j["read"]["iops"], fresh=False, cold=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return limits

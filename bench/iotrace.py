#!/usr/bin/env python3
"""Where a copy waits: runs one command from a cold cache and samples the disk under it.

    sudo /usr/bin/python3 bench/iotrace.py --flush DST [--disk vda] [--every 0.02] -- COMMAND...

Samples /proc/diskstats every interval while the command runs (and through the flush of the
file system that holds DST, as the benchmark counts it), then prints: wall time; MB read
and written; the disk's busy share and mean queue depth (in-flight requests averaged over time,
from the weighted I/O time); the mean size of a read and of a write request; and how the
intervals split into idle, reads only, writes only and both at once (a copy whose reads and
writes never share an interval alternates between them). With --series it also prints each
interval's MB read and written.
"""

import argparse
import os
import subprocess
import sys
import threading
import time


def disk_of(path):
    dev = os.stat(path).st_dev
    name = os.path.basename(os.path.realpath("/sys/dev/block/%d:%d" % (os.major(dev), os.minor(dev))))
    parent = os.path.realpath("/sys/class/block/%s/.." % name)
    return os.path.basename(parent) if os.path.exists(os.path.join(parent, "stat")) else name


def read_stat(disk):
    with open("/proc/diskstats") as f:
        for line in f:
            p = line.split()
            if p[2] == disk:
                v = [int(x) for x in p[3:]]
                # reads, read sectors, writes, write sectors, in flight, io ms, weighted ms
                return v[0], v[2], v[4], v[6], v[8], v[9], v[10]
    raise SystemExit("no disk %s in /proc/diskstats" % disk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flush", required=True, help="a path on the destination's file system")
    ap.add_argument("--disk", help="block device name (default: the one holding --flush)")
    ap.add_argument("--every", type=float, default=0.02)
    ap.add_argument("--series", action="store_true")
    ap.add_argument("--warm", action="store_true", help="do not drop the page cache first")
    ap.add_argument("cmd", nargs="+")
    o = ap.parse_args()
    disk = o.disk or disk_of(o.flush)
    if not o.warm:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    samples = []
    done = threading.Event()

    def sampler():
        while not done.is_set():
            samples.append((time.perf_counter(), read_stat(disk)))
            time.sleep(o.every)
    t = threading.Thread(target=sampler)
    start = (time.perf_counter(), read_stat(disk))
    t.start()
    rc = subprocess.run(o.cmd, stdout=subprocess.DEVNULL).returncode
    subprocess.run(["sync", "-f", o.flush])
    done.set()
    t.join()
    end = (time.perf_counter(), read_stat(disk))
    wall = end[0] - start[0]
    d = [b - a for a, b in zip(start[1], end[1])]
    print("exit %d, wall %.2f s, disk %s" % (rc, wall, disk))
    print("read %.1f MB in %d requests (%.0f KiB each), written %.1f MB in %d requests (%.0f KiB each)" % (
        d[1] * 512 / 1e6, d[0], d[1] / 2 / max(d[0], 1), d[3] * 512 / 1e6, d[2], d[3] / 2 / max(d[2], 1)))
    print("disk busy %.0f%% of the time, mean queue depth %.2f" % (100 * d[5] / 1000 / wall, d[6] / 1000 / wall))
    kinds = {"idle": 0, "reads only": 0, "writes only": 0, "both": 0}
    prev = start
    series = []
    for now in samples + [end]:
        r, w = now[1][1] - prev[1][1], now[1][3] - prev[1][3]
        kinds["both" if r and w else "reads only" if r else "writes only" if w else "idle"] += now[0] - prev[0]
        series.append((now[0] - start[0], r * 512 / 1e6, w * 512 / 1e6))
        prev = now
    print("intervals: " + ", ".join("%s %.0f%%" % (k, 100 * v / wall) for k, v in kinds.items()))
    if o.series:
        for at, r, w in series:
            print("%7.2f s  read %7.2f MB  written %7.2f MB" % (at, r, w))
    return rc


if __name__ == "__main__":
    sys.exit(main())

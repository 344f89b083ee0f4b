#!/usr/bin/env python3
"""Deterministic benchmark datasets for twk.

Three trees, each the same on every machine for a given seed and scale:
  small  many 1-16 KiB files, about five levels deep, ~100 files per directory
  mixed  realistic sizes from empty files to a few hundred MB, uneven tree
  large  four big files
File contents are pseudo-random (incompressible), file modes vary, and every
file gets a fixed mtime with a nanosecond part, so a copy that drops any of
these is caught by verify.py.

Usage: gen.py [--data DIR] [--scale quick|full|tiny] [--seed N] [DATASET ...]
Trees land in DIR/<scale>/<dataset>/; a tree whose stamp file matches is kept.
"""

import argparse
import math
import os
import random
import shutil
import sys

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
VERSION = 1  # bump when the layout or contents change, so old trees are rebuilt

# Per scale: file counts and the sizes that do not scale with the count.
# quick is about a tenth of full; tiny is for the harness's own self-test.
SCALES = {
    "full": {"small": 100_000, "mixed": 20_000, "huge": (4, 150 * MiB, 400 * MiB),
             "large": (4, 1 * GiB)},
    "quick": {"small": 10_000, "mixed": 2_000, "huge": (1, 64 * MiB, 128 * MiB),
              "large": (4, 100 * MiB)},
    "tiny": {"small": 300, "mixed": 120, "huge": (1, 1 * MiB, 2 * MiB),
             "large": (4, 256 * KiB)},
}
DATASETS = ("small", "mixed", "large")
FILE_MODES = [0o644] * 6 + [0o600, 0o640, 0o755, 0o444]
DIR_MODE = 0o755
# 2021-01-01 plus up to three years: far enough in the past for any update rule.
MTIME_BASE_NS = 1_609_459_200 * 10**9
MTIME_SPAN_S = 3 * 365 * 86400
CHUNK = 8 * MiB


def file_times(rng):
    mtime = MTIME_BASE_NS + rng.randrange(MTIME_SPAN_S) * 10**9 + rng.randrange(10**9)
    return mtime


def small_layout(rng, count):
    """~100 files per leaf directory, leaf directories four levels down."""
    per_dir = 100
    leaves = max(1, math.ceil(count / per_dir))
    fan = max(2, math.ceil(leaves ** 0.25))
    for i in range(count):
        d, digits = i // per_dir, []
        for _ in range(4):
            digits.append("d%d" % (d % fan))
            d //= fan
        yield os.path.join(*reversed(digits), "f%06d.dat" % i), rng.randint(1 * KiB, 16 * KiB)


def mixed_size(rng):
    """Sizes as a home or project tree has them: mostly small, a long tail."""
    r = rng.random()
    if r < 0.05:
        return 0
    if r < 0.50:
        return rng.randint(1, 4 * KiB)
    if r < 0.815:
        return int(math.exp(rng.uniform(math.log(4 * KiB), math.log(64 * KiB))))
    if r < 0.985:
        return int(math.exp(rng.uniform(math.log(64 * KiB), math.log(1 * MiB))))
    return int(math.exp(rng.uniform(math.log(1 * MiB), math.log(16 * MiB))))


def mixed_layout(rng, count, huge):
    """An uneven tree: each directory hangs below a random earlier one (depth <= 8)."""
    dirs, depth = [""], {"": 0}
    for i in range(max(1, count // 25)):
        parent = rng.choice(dirs)
        if depth[parent] >= 8:
            parent = ""
        name = os.path.join(parent, "dir%04d" % i)
        dirs.append(name)
        depth[name] = depth[parent] + 1
    exts = [".txt", ".c", ".h", ".json", ".jpg", ".png", ".pdf", ".so", ".o", ".gz", ""]
    for i in range(count):
        yield os.path.join(rng.choice(dirs), "file%05d%s" % (i, rng.choice(exts))), mixed_size(rng)
    n, lo, hi = huge
    for i in range(n):
        yield os.path.join(rng.choice(dirs), "media%02d.bin" % i), rng.randint(lo, hi)


def large_layout(rng, shape):
    n, size = shape
    for i in range(n):
        yield "big%d.bin" % i, size


def layout(name, scale, seed):
    rng = random.Random("%s/%s/%d" % (name, scale, seed))
    p = SCALES[scale]
    if name == "small":
        return list(small_layout(rng, p["small"]))
    if name == "mixed":
        return list(mixed_layout(rng, p["mixed"], p["huge"]))
    return list(large_layout(rng, p["large"]))


def write_tree(root, entries, seed):
    for rel, size in entries:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), mode=DIR_MODE, exist_ok=True)
        # One generator per file, keyed by its name: contents do not depend on
        # the order files are written in.
        rng = random.Random("%d:%s" % (seed, rel))
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, CHUNK)
                f.write(rng.randbytes(n))
                left -= n
        os.chmod(path, rng.choice(FILE_MODES))
        mtime = file_times(rng)
        os.utime(path, ns=(mtime, mtime))
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, DIR_MODE)


def stamp_text(name, scale, seed, entries):
    return "gen v%d %s %s seed=%d files=%d bytes=%d\n" % (
        VERSION, name, scale, seed, len(entries), sum(s for _, s in entries))


def generate(data, scale, seed, name, log=print):
    """Makes DIR/<scale>/<name>/ unless an identical tree is already there; returns its path."""
    base = os.path.join(data, scale)
    root = os.path.join(base, name)
    stamp = os.path.join(base, name + ".stamp")
    entries = layout(name, scale, seed)
    want = stamp_text(name, scale, seed, entries)
    try:
        with open(stamp) as f:
            if f.read() == want and os.path.isdir(root):
                return root
    except FileNotFoundError:
        pass
    log("generating %s/%s: %d files, %.1f MiB" % (
        scale, name, len(entries), sum(s for _, s in entries) / MiB))
    if os.path.exists(stamp):
        os.remove(stamp)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root, mode=DIR_MODE)
    write_tree(root, entries, seed)
    with open(stamp, "w") as f:
        f.write(want)
    return root


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generate twk's benchmark datasets.")
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"),
                    help="directory for the datasets (default: bench/data)")
    ap.add_argument("--scale", choices=sorted(SCALES), default="quick")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("datasets", nargs="*", help="any of %s (default: all)" % ", ".join(DATASETS))
    args = ap.parse_args(argv)
    for name in args.datasets:
        if name not in DATASETS:
            ap.error("unknown dataset %r (known: %s)" % (name, ", ".join(DATASETS)))
    os.umask(0o022)
    for name in args.datasets or DATASETS:
        print(generate(os.path.abspath(args.data), args.scale, args.seed, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())

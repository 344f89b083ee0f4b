#!/usr/bin/env python3
"""Checks that a copied tree matches its source.

Compared for every entry: kind (file, directory, symlink), and
  files        size, permission bits, mtime to the nanosecond, content (SHA-1)
  directories  permission bits
  symlinks     target
Missing and extra entries are differences too. Directory times and owners are
not compared: not every tool in the benchmark is asked to keep them.

Usage: verify.py SRC DST   (exit 0: identical, 1: differences, listed; 2: error)
"""

import hashlib
import os
import stat
import sys

READ = 1 << 20


def digest(path):
    # Only equality matters here; the data is ours, so collision resistance is moot
    # and SHA-1 is the fastest digest hashlib has.
    h = hashlib.sha1()
    with open(path, "rb", buffering=0) as f:
        while True:
            b = f.read(READ)
            if not b:
                return h.hexdigest()
            h.update(b)


def _walk(root, rel=""):
    with os.scandir(os.path.join(root, rel) if rel else root) as it:
        entries = sorted(it, key=lambda e: e.name)
    for e in entries:
        r = os.path.join(rel, e.name) if rel else e.name
        yield r, e.stat(follow_symlinks=False)
        if e.is_dir(follow_symlinks=False):
            yield from _walk(root, r)


def scan(root, with_digest=True):
    """Returns {relative path: (kind, size, mode, mtime_ns, digest or link target)}.

    The root itself appears as "." (kind and mode only)."""
    st = os.stat(root)
    out = {".": ("dir", 0, stat.S_IMODE(st.st_mode), 0, None)}
    for rel, st in _walk(root):
        out[rel] = _record(os.path.join(root, rel), st, with_digest)
    return out


def _record(path, st, with_digest):
    mode = stat.S_IMODE(st.st_mode)
    if stat.S_ISDIR(st.st_mode):
        return ("dir", 0, mode, 0, None)
    if stat.S_ISLNK(st.st_mode):
        return ("link", 0, 0, 0, os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        return ("file", st.st_size, mode, st.st_mtime_ns, digest(path) if with_digest else None)
    return ("other", 0, mode, 0, None)


def compare(src, dst_root, limit=None):
    """Compares the tree at dst_root with src (a scan() result); returns the differences."""
    problems = []
    if not os.path.isdir(dst_root):
        return ["missing: the copy %s does not exist" % dst_root]
    seen = set()
    dst_entries = [(".", os.stat(dst_root))] + list(_walk(dst_root))
    for rel, st in dst_entries:
        seen.add(rel)
        want = src.get(rel)
        if want is None:
            problems.append("extra: %s" % rel)
            continue
        got = _record(os.path.join(dst_root, rel), st, with_digest=False)
        kind, size, mode, mtime, content = want
        if got[0] != kind:
            problems.append("kind differs: %s (%s, source %s)" % (rel, got[0], kind))
            continue
        if got[2] != mode:
            problems.append("mode differs: %s (%o, source %o)" % (rel, got[2], mode))
        if kind == "link" and got[4] != content:
            problems.append("link target differs: %s" % rel)
        if kind != "file":
            continue
        if got[1] != size:
            problems.append("size differs: %s (%d, source %d)" % (rel, got[1], size))
            continue
        if got[3] != mtime:
            problems.append("mtime differs: %s (%d ns, source %d ns)" % (rel, got[3], mtime))
        if content is not None and digest(os.path.join(dst_root, rel)) != content:
            problems.append("content differs: %s" % rel)
        if limit and len(problems) >= limit:
            return problems
    for rel in src:
        if rel not in seen:
            problems.append("missing: %s" % rel)
    return problems


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        problems = compare(scan(argv[1]), argv[2])
    except OSError as e:
        sys.stderr.write("verify: %s\n" % e)
        return 2
    for p in problems:
        print(p)
    print("%d differences" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a directory tree as one input of the tree fuzz targets.

Usage: tree_seed.py [--files NAME,...] ROOT [PREFIX...] > seed
Entries are separated by 0x1E: a relative path, then 0x1D and a file's
content, or 0x1C and a symbolic link's target, or nothing for an empty
directory (the format fuzz_support.hpp reads). With prefixes, only paths
below them are written; with --files, only files of those names (links and
directories are always kept), which keeps the seeds small and fast to build.
"""
import os
import sys


def main():
    args = sys.argv[1:]
    files = None
    if args[:1] == ["--files"]:
        files = set(args[1].split(","))
        args = args[2:]
    root = args[0]
    prefixes = args[1:]
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root)
        names = sorted(filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))])
        kept = []
        for name in names:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).encode()
            if os.path.islink(path):
                kept.append(rel + b"\x1c" + os.readlink(path).encode())
            elif files is None or name in files:
                with open(path, "rb") as f:
                    kept.append(rel + b"\x1d" + f.read())
        if not kept and not dirnames and rel_dir != ".":
            entries.append(rel_dir.encode())
        entries += kept
    if prefixes:
        entries = [e for e in entries if any(e.startswith(p.encode()) for p in prefixes)]
    sys.stdout.buffer.write(b"\x1e".join(entries))


if __name__ == "__main__":
    main()

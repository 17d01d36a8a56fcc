#!/usr/bin/env python3
"""Fails when one flag text is declared with two defaults.

  one_default_per_flag.py ROOT

Reads every flag::item declaration in the C++ sources below ROOT, leaving out
build trees and test folders (a test may declare a differing default on
purpose, to show that the product table's answer wins). The flag system keeps
the first default it is given for a text, so two defaults would make the
answer depend on the order of static initialisation. A declaration that
cannot be read fails the check too, so that no form of it goes unseen.
"""
import collections
import os
import re
import sys

SOURCES = (".cpp", ".cc", ".h", ".hpp", ".mm")
SKIPPED = {".git", "tests"}
START = re.compile(r"\bflag::item\s+(?:const\s+)?\w+\s*[({]")
LITERALS = re.compile(r'\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+),\s*(true|false)\s*[)}]')
PIECE = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def declarations(path):
    """Yields (text, default, line) for each declaration; raises on one it cannot read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        source = f.read()
    for start in START.finditer(source):
        line = source.count("\n", 0, start.start()) + 1
        args = LITERALS.match(source, start.end())
        if not args:
            raise ValueError(f"{path}:{line}: a flag declaration that this check cannot read")
        yield "".join(PIECE.findall(args.group(1))), args.group(2), line


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    root = argv[1]
    found = collections.defaultdict(list)
    unreadable = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            try:
                for text, default, line in declarations(path):
                    found[text].append((default, f"{os.path.relpath(path, root)}:{line}"))
            except ValueError as e:
                unreadable.append(str(e))
    conflicts = []
    for text, places in sorted(found.items()):
        if len({default for default, _ in places}) > 1:
            where = "; ".join(f"{default} in {place}" for default, place in sorted(places))
            conflicts.append(f'two defaults for "{text}": {where}')
    for problem in unreadable + conflicts:
        print(problem)
    if unreadable or conflicts:
        return 1
    print(f"{len(found)} flag texts, each with one default")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

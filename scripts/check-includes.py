#!/usr/bin/env python3
"""Checks that every include under src/ follows the layer order of
docs/architecture.md.

The order is the fenced block marked ```layers in that file: one row per
layer, the top row first, each row naming its folders under src/. A file in
src/<folder>/ may include the headers of its own folder and of folders in
lower rows, never those of its own row or of a higher one. Files directly in
src/ (the entry point) sit above every row.

Usage: check-includes.py <source root>. Prints each offending include and
exits 1 when there is one; exits 2 when the order cannot be read.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"')


def read_layers(doc):
    text = open(doc, encoding="utf-8").read()
    match = re.search(r"^```layers\n(.*?)^```", text, re.S | re.M)
    if not match:
        raise ValueError(doc + " has no ```layers block")
    rows = [line.split() for line in match.group(1).splitlines() if line.strip()]
    rank = {}
    for height, row in enumerate(reversed(rows)):
        for folder in row:
            if folder in rank:
                raise ValueError(folder + " appears twice in the layer order")
            rank[folder] = height
    return rank


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    try:
        rank = read_layers(os.path.join(root, "docs", "architecture.md"))
    except (OSError, ValueError) as error:
        print("check-includes: " + str(error))
        return 2
    top = max(rank.values()) + 1
    src = os.path.join(root, "src")
    problems = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if os.path.isdir(path) and folder not in rank:
            problems.append("src/%s/ is not in the layer order of docs/architecture.md" % folder)
    for directory, _, files in os.walk(src):
        relative = os.path.relpath(directory, src)
        owner = None if relative == "." else relative.split(os.sep)[0]
        if owner is not None and owner not in rank:
            continue  # reported above
        height = top if owner is None else rank[owner]
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                continue
            file = os.path.join(directory, name)
            with open(file, encoding="utf-8", errors="replace") as lines:
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if target == owner or target not in rank and not os.path.isdir(os.path.join(src, target)):
                        continue  # own folder, or not one of ours
                    where = "%s:%d" % (os.path.relpath(file, root), number)
                    if target not in rank:
                        problems.append("%s: includes %s/, which is not in the layer order" % (where, target))
                    elif rank[target] >= height:
                        relation = "beside" if rank[target] == height else "above"
                        problems.append("%s: %s includes %s/ (%s it): %s"
                                        % (where, owner or "src", target, relation, line.strip()))
    for problem in problems:
        print(problem)
    if problems:
        print("check-includes: %d include(s) against docs/architecture.md" % len(problems))
        return 1
    print("check-includes: every include follows docs/architecture.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())

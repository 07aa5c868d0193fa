#!/usr/bin/env python3
"""The libraries the program names ahead of WebKit (cmake/program_layout.cmake)
come first in the dynamic linker's search order, so that the many look-ups
of their own symbols end at once. That must not change which library any
symbol resolves to: fails when one of them defines a dynamic symbol that
another library loaded with the program also defines, or when one is not
among the program's first needed libraries.

  check-load-order.py <program> [<library file name>...]
"""

import collections
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def needed(path):
    dynamic = subprocess.run(["readelf", "-dW", path], check=True, capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in dynamic.splitlines() if "(NEEDED)" in line]


def loaded(program):
    """File name -> path of every library the program loads."""
    listing = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in listing.splitlines():
        if "=>" in line:
            name, rest = line.strip().split(" => ", 1)
            path = rest.split(" (", 1)[0].strip()
            if path.startswith("/"):
                found[name] = path
    return found


def defined(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                             text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        # Version definitions (type A, e.g. GLIBC_2.2.5) name no symbol.
        if len(fields) >= 3 and fields[1] != "A":
            names.add(fields[2].split("@")[0])
    return names


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: check-load-order.py <program> [<library file name>...]")
    program, first = sys.argv[1], sys.argv[2:]
    faults = []
    order = needed(program)
    if order[:len(first)] != first:
        faults.append("the program's first needed libraries are %s, not %s" % (order[:len(first)], first))
    libraries = loaded(program)
    definers = collections.defaultdict(set)
    with ThreadPoolExecutor(max_workers=4) as pool:
        symbols = dict(zip(libraries, pool.map(defined, libraries.values())))
    for name, names in symbols.items():
        for symbol in names:
            definers[symbol].add(name)
    for name in first:
        if name not in libraries:
            faults.append("%s is not loaded with the program" % name)
            continue
        shared = sorted(s for s in symbols[name] if len(definers[s]) > 1)
        if shared:
            faults.append("%s defines %d symbols that other loaded libraries define too, e.g. %s in %s" %
                          (name, len(shared), shared[0], sorted(definers[shared[0]] - {name})))
    if faults:
        print("check-load-order: " + "\ncheck-load-order: ".join(faults))
        sys.exit(1)
    print("check-load-order: %s names %s first; none defines a symbol another loaded library defines" %
          (program, ", ".join(first) or "no library"))


if __name__ == "__main__":
    main()

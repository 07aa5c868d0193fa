#!/usr/bin/env python3
"""Fails when the program exports its own functions in its dynamic symbol
table (a flag such as -Wl,--export-dynamic, which gmodule's pkg-config file
hands on through WebKit's). Exported, each of our thousands of symbols costs
the start-up a larger table to map and read, and every library's symbol
look-ups search the program first.

  check-exports.py <program>
"""

import subprocess
import sys

OUR_NAMESPACE = "7veltrix"  # how a name in namespace veltrix reads mangled


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-exports.py <program>")
    program = sys.argv[1]
    listing = subprocess.run(["nm", "-D", "--defined-only", program], check=True, capture_output=True,
                             text=True).stdout
    ours = [line.split()[-1] for line in listing.splitlines() if OUR_NAMESPACE in line]
    if ours:
        shown = subprocess.run(["c++filt"], input="\n".join(ours[:5]), capture_output=True, text=True).stdout
        print("check-exports: %s exports %d of its own symbols, for example:\n%s" % (program, len(ours), shown))
        sys.exit(1)
    print("check-exports: %s exports none of its own symbols" % program)


if __name__ == "__main__":
    main()

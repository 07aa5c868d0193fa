#!/usr/bin/env python3
"""Records which of the program's functions a start runs, and writes their
sections (from the program's map file, build/new-veltrix.map), sorted so that
a new record differs from the last by what changed, to
cmake/startup-sections.txt; the link places them together at the head
of the program's code (cmake/program_layout.cmake), so that a start keeps a
small part of the code resident instead of most of it (the kernel maps a
program's pages in blocks around each one touched).

A start is what bench/startup.py and bench/ui_memory.py measure: the program
loads the benchmark's page; the record ends once the page has loaded and the
program has run on for what is a second at full speed. The program runs under
valgrind's callgrind, which sees every function run, however short.

  xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- \
      python3 scripts/record-startup-order.py

It records the program of build/ (VELTRIX_APP to record another) as it was
built. Run it again when the start-up path changes: a function missing from
the list, or a section no longer in the program, only leaves that function
where it was.
"""

import bisect
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIST = ROOT / "cmake" / "startup-sections.txt"
SLOWDOWN = 20  # callgrind runs the program about this many times slower: a second after the load

sys.path.insert(0, str(ROOT / "bench"))
import webview_bench as wb  # noqa: E402

PROGRAM = wb.APP
MAP = PROGRAM.parent.parent / (PROGRAM.name + ".map")
SECTION = re.compile(r"^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S.*)?$")
PLACE = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S")


def input_sections():
    """Sorted [(start, end, section name)] of the program's code, from the link's map."""
    found = []
    pending = None
    for line in MAP.read_text(errors="replace").splitlines():
        if pending is not None:
            place = PLACE.match(line)
            if place:
                start, size = int(place.group(1), 16), int(place.group(2), 16)
                if size:
                    found.append((start, start + size, pending))
            pending = None
            continue
        section = SECTION.match(line)
        if section:
            if section.group(2) is None:
                pending = section.group(1)
            elif int(section.group(3), 16):
                start = int(section.group(2), 16)
                found.append((start, start + int(section.group(3), 16), section.group(1)))
    found.sort()
    return found


def functions_by_name():
    listing = subprocess.run(["nm", "--defined-only", str(PROGRAM)], check=True, capture_output=True,
                             text=True).stdout
    addresses = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW":
            addresses.setdefault(fields[2], int(fields[0], 16))
    return addresses


def record(work):
    """The names of the program's functions that ran, in callgrind's order."""
    server = wb.PageServer()
    env = wb.home_environment(work / "home")
    env["QUORVALE_APP_URL"] = server.url("order")
    out = work / "callgrind.out"
    process = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out, "--compress-strings=no",
         "--compress-pos=no", "--demangle=no", str(PROGRAM)],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server.wait_loaded("order", timeout=600)
        time.sleep(SLOWDOWN)
        subprocess.run(["callgrind_control", "--dump", str(process.pid)], check=True, stdout=subprocess.DEVNULL)
    finally:
        wb.stop(process, timeout=120)
        server.close()
    dumps = sorted(work.glob("callgrind.out.*"))
    if not dumps:
        raise SystemExit("callgrind wrote no dump")
    # Every function that ran or was called, by name (callgrind adds 'N to
    # the name of a recursion's inner calls); a name the program has is one of
    # its functions.
    names = []
    for line in dumps[0].read_text(errors="replace").splitlines():
        if line.startswith(("fn=", "cfn=")):
            names.append(re.sub(r"'\d+$", "", line.split("=", 1)[1].strip()))
    return names


def main():
    if not MAP.exists():
        raise SystemExit("build %s first (its map file %s is missing)" % (PROGRAM, MAP))
    sections = input_sections()
    starts = [s[0] for s in sections]
    addresses = functions_by_name()
    with wb.Workspace() as work:
        names = record(work)
    ordered = []
    seen = set()
    for name in names:
        address = addresses.get(name)
        if address is None:
            continue
        at = bisect.bisect_right(starts, address) - 1
        if at < 0 or address >= sections[at][1]:
            continue
        section = sections[at][2]
        if section not in seen and re.fullmatch(r"\.text\.[A-Za-z0-9_.$]+", section):
            seen.add(section)
            ordered.append(section)
    ordered.sort()
    LIST.write_text("# The sections of the program's functions that a start runs (scripts/record-startup-order.py);\n"
                    "# cmake/program_layout.cmake places them together.\n" + "".join(s + "\n" for s in ordered))
    print("%s: %d sections" % (LIST.relative_to(ROOT), len(ordered)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Where the UI process's resident memory goes, against the bare WebKitGTK
window (bench/bare_webview.c): both load the page of bench/startup.py,
alternating, and one second after the load event (when bench/startup.py
reads its ratio) each process's /proc/<pid>/smaps is read. Prints, per
mapping (a library, our program, [heap], the other anonymous memory, the
X server's shared-memory pool, WebKit's shared bitmaps...), the median
resident KiB of each and their difference, largest first; then the split
into anonymous, file and shared memory, and the threads by name.

  xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- python3 bench/ui_memory.py [--warm] [runs]

Five runs of each by default, each in a fresh home folder (a first start).
With --warm, each contender keeps one home folder, started once unmeasured
before the runs, as bench/startup.py's warm starts. Set VELTRIX_APP to measure
another build.
Clean file pages (code, read-only data) count in the resident size as the
kernel maps them, in blocks around each page touched; relocated data and
anything written is private dirty memory.
"""

import collections
import os
import re
import sys
import time
from pathlib import Path

import webview_bench as wb

SETTLE = 1.0  # seconds after the load event, as bench/startup.py
MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def mapping_name(rest):
    name = rest.strip() or "[anon]"
    if name.startswith("/memfd:"):
        return name.split(" ")[0]
    if name.startswith("/SYSV"):
        return "/SYSV (X shared-memory pool)"
    if str(wb.APP) == name or name.endswith("/bin/new-veltrix"):
        return "[our program]"
    if name.startswith("[stack"):
        return "[stack]"
    return name


def read_smaps(pid):
    """Resident KiB by mapping name, and the rollup's split."""
    rss = collections.Counter()
    name = None
    for line in Path("/proc", str(pid), "smaps").read_text().splitlines():
        if MAPPING.match(line):
            parts = line.split(None, 5)
            name = mapping_name(parts[5] if len(parts) > 5 else "")
        elif line.startswith("Rss:"):
            rss[name] += int(line.split()[1])
    split = {}
    for line in Path("/proc", str(pid), "status").read_text().splitlines():
        key = line.split(":")[0]
        if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
            split[key] = int(line.split()[1])
    threads = collections.Counter()
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            comm = Path("/proc", str(pid), "task", task, "comm").read_text().strip()
        except OSError:
            continue
        threads[re.sub(r"[-:]?\d+$", "", comm)] += 1
    return rss, split, threads


def sample(contender, server, home, who):
    env = wb.home_environment(home)
    process = contender.start(server.url(who), env)
    try:
        server.wait_loaded(who)
        time.sleep(SETTLE)
        return read_smaps(process.pid)
    finally:
        wb.stop(process)
        time.sleep(0.5)


def main():
    arguments = sys.argv[1:]
    warm = "--warm" in arguments
    arguments = [a for a in arguments if a != "--warm"]
    runs = int(arguments[0]) if arguments else 5
    with wb.Workspace() as work:
        server = wb.PageServer()
        contenders = wb.contenders(work)

        def home_of(contender, i):
            return work / ("warm-" + contender.name if warm else "%s-%d" % (contender.name, i))

        if warm:
            for contender in contenders:
                sample(contender, server, home_of(contender, 0), "warmup-" + contender.name)
        samples = {c.name: [] for c in contenders}
        for i in range(runs):
            order = contenders if i % 2 == 0 else list(reversed(contenders))
            for contender in order:
                samples[contender.name].append(
                    sample(contender, server, home_of(contender, i), "%s-%d" % (contender.name, i)))
            print("run %d: %s" % (i + 1, ", ".join("%s %.1f MiB" % (name, s[-1][1]["VmRSS"] / 1024)
                                                   for name, s in samples.items())), flush=True)
        server.close()

    def median_of(name, pick):
        return wb.median([pick(s) for s in samples[name]])

    names = set()
    for s in samples["app"] + samples["bare"]:
        names.update(s[0])
    rows = []
    for name in names:
        app = median_of("app", lambda s: s[0].get(name, 0))
        bare = median_of("bare", lambda s: s[0].get(name, 0))
        rows.append((app - bare, app, bare, name))
    rows.sort(key=lambda r: -abs(r[0]))
    print("\nresident KiB, medians of %d %s starts, one second after the load event"
          % (runs, "warm" if warm else "first"))
    print("%9s %9s %9s  %s" % ("app-bare", "app", "bare", "mapping"))
    shown = 0
    for diff, app, bare, name in rows:
        if abs(diff) < 64:
            continue
        print("%9d %9d %9d  %s" % (diff, app, bare, name))
        shown += diff
    print("%9d  (differences under 64 KiB left out)" % shown)
    print()
    for key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
        app = median_of("app", lambda s: s[1][key])
        bare = median_of("bare", lambda s: s[1][key])
        print("%-8s app %8.1f MiB, bare %8.1f MiB, difference %+7.1f MiB%s"
              % (key, app / 1024, bare / 1024, (app - bare) / 1024,
                 ", ratio %.3f" % (app / bare) if key == "VmRSS" else ""))
    for name in ("app", "bare"):
        threads = samples[name][-1][2]
        print("%s: %d threads: %s" % (name, sum(threads.values()),
                                      ", ".join("%s x%d" % (t, n) if n > 1 else t for t, n in sorted(threads.items()))))


if __name__ == "__main__":
    main()

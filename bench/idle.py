#!/usr/bin/env python3
"""Idle cost: wakeups (voluntary and involuntary context switches of every
thread) and CPU time per second of a whole process tree sitting on a static
page, measured over 30 s after 60 s to settle; the application (its crash
monitor and web processes included) against a bare WebKitGTK window
(bench/bare_webview.c) on the same page, alternating. Prints both figures,
the ratios and the application's busiest threads by name.

Aim: wakeups at most the bare window's plus 1/s (the crash heartbeat on the
application's main thread, once a second; the crash monitor itself wakes
once per hang limit); CPU at most 1.5x. Each run also prints the wakeups of
every process of the tree, so that what wakes is seen by process.

WebKit's own timers (its memory sampling, the UI process's memory pressure
monitor, whose interval follows the machine's memory use) wake both
contenders: read several runs, on a quiet machine, with a settle time of a
minute (the page's first update check comes 15 s after start-up). On a busy
machine the involuntary switches inflate the figures: WebKit's periodic
reading of its own /proc/self/smaps in the web process is preempted dozens
of times there, once or twice on a quiet machine.

  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/idle.py [runs] [settle s] [window s]
"""

import os
import sys
import time
from pathlib import Path

import webview_bench as wb


def snapshot(root):
    """Per thread of the tree under `root`: (process name, thread name,
    context switches, nanoseconds on a CPU)."""
    threads = {}
    for pid in [root] + wb.children(root):
        process_name = ""
        try:
            process_name = Path("/proc", str(pid), "comm").read_text().strip()
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            base = Path("/proc", str(pid), "task", tid)
            try:
                name = (base / "comm").read_text().strip()
                switches = 0
                for line in (base / "status").read_text().splitlines():
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
                cpu_ns = int((base / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            threads[(pid, int(tid))] = (process_name, name, switches, cpu_ns)
    return threads


def measure(contender, server, home, who, settle, window):
    env = wb.home_environment(home)
    process = contender.start(server.url(who), env)
    try:
        server.wait_loaded(who)
        time.sleep(settle)
        before = snapshot(process.pid)
        time.sleep(window)
        after = snapshot(process.pid)
    finally:
        wb.stop(process)
    time.sleep(1)
    per_thread = []
    wakeups = cpu_ns = 0
    for key, (pname, tname, switches, ns) in after.items():
        old = before.get(key)
        d_switches = switches - (old[2] if old else 0)
        d_ns = ns - (old[3] if old else 0)
        wakeups += d_switches
        cpu_ns += d_ns
        per_thread.append((d_switches, d_ns, pname, tname, key[1]))
    per_thread.sort(reverse=True)
    return wakeups / window, cpu_ns / 1e6 / window, per_thread


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    window = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    with wb.Workspace() as work:
        server = wb.PageServer()
        contenders = wb.contenders(work)
        figures = {c.name: ([], []) for c in contenders}
        for i in range(runs):
            order = contenders if i % 2 == 0 else list(reversed(contenders))
            for contender in order:
                wakeups, cpu, per_thread = measure(contender, server, work / contender.name, "%s-%d" % (contender.name, i),
                                                   settle, window)
                figures[contender.name][0].append(wakeups)
                figures[contender.name][1].append(cpu)
                print("run %d, %s: %.2f wakeups/s, %.2f ms CPU/s" % (i + 1, contender.name, wakeups, cpu), flush=True)
                by_process = {}
                for d_switches, _, pname, _, _ in per_thread:
                    by_process[pname] = by_process.get(pname, 0) + d_switches
                print("    by process: " + ", ".join("%s %.2f/s" % (name, count / window)
                                                    for name, count in sorted(by_process.items())))
                for d_switches, d_ns, pname, tname, tid in per_thread[:8]:
                    if d_switches == 0:
                        break
                    print("    %-16s %-16s %6.2f/s %7.3f ms/s" % (pname, tname, d_switches / window, d_ns / 1e6 / window))
        server.close()
    app_w, bare_w = wb.median(figures["app"][0]), wb.median(figures["bare"][0])
    app_c, bare_c = wb.median(figures["app"][1]), wb.median(figures["bare"][1])
    allowed = bare_w + 1
    print()
    print("wakeups/s: app %.2f, bare window %.2f, ratio %.2f; aim <= bare + 1 (the heartbeat) = %.2f (%s)"
          % (app_w, bare_w, app_w / bare_w if bare_w else float("inf"), allowed, "met" if app_w <= allowed else "missed"))
    print("CPU ms/s:  app %.3f, bare window %.3f, ratio %.2f; aim <= 1.5 (%s)"
          % (app_c, bare_c, app_c / bare_c if bare_c else float("inf"),
             "met" if bare_c and app_c / bare_c <= 1.5 else "missed"))


if __name__ == "__main__":
    main()

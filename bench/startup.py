#!/usr/bin/env python3
"""Start-up to the page's load event: the application against a bare WebKitGTK
window (bench/bare_webview.c) loading the same page, alternating, for a first
start (a fresh home folder each run) and a warm one (the same home folder,
used once before the timed runs). Prints each run, the medians, their ratio
(aim: at most 1.02) and the ratio of the UI processes' resident memory one
second after the load event, once both windows have painted (aim: at most
1.05). A Chromium app window (`chromium --app=URL`, what a user would run
instead) on the same page is the second anchor, when installed: its start
and its whole process tree's resident memory against ours (every figure
also prints the whole trees' memory).

  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/startup.py [runs] [--no-chromium]

Twenty runs by default: a single start varies by 5% or more from one to the
next on a quiet machine, and the median of seven moved the ratio between
1.02 and 1.07 from one invocation to the next, more than the margin it is
read against.
"""

import sys
import time

import webview_bench as wb

RSS_SETTLE = 1.0  # seconds after the load event


def one_start(contender, server, home, who):
    env = wb.home_environment(home)
    began = time.monotonic()
    process = contender.start(server.url(who), env)
    try:
        loaded = server.wait_loaded(who)
        # Resident memory once the page is on screen: at the load event
        # itself, a window that has already painted (its shared-memory
        # surfaces) would be compared with one that has not yet.
        time.sleep(RSS_SETTLE)
        rss = wb.rss_kib(process.pid), wb.tree_rss_kib(process.pid)
    finally:
        wb.stop(process)
    time.sleep(0.5)  # let the machine settle between runs
    return (loaded - began) * 1000, rss


def main():
    numbers = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs = int(numbers[0]) if numbers else 20
    with wb.Workspace() as work:
        server = wb.PageServer()
        contenders = wb.contenders(work, chromium="--no-chromium" not in sys.argv)
        for contender in contenders:
            one_start(contender, server, work / ("warm-" + contender.name), "warmup-" + contender.name)
        results = {}
        for mode in ("first", "warm"):
            times = {c.name: [] for c in contenders}
            rss = {c.name: [] for c in contenders}
            tree = {c.name: [] for c in contenders}
            for i in range(runs):
                order = contenders if i % 2 == 0 else list(reversed(contenders))
                line = []
                for contender in order:
                    home = work / ("%s-%s-%d" % (mode, contender.name, i) if mode == "first" else "warm-" + contender.name)
                    ms, (kib, tree_kib) = one_start(contender, server, home, "%s-%s-%d" % (contender.name, mode, i))
                    times[contender.name].append(ms)
                    rss[contender.name].append(kib)
                    tree[contender.name].append(tree_kib)
                    line.append("%s %.0f ms (RSS %.1f MiB, tree %.1f MiB)"
                                % (contender.name, ms, kib / 1024, tree_kib / 1024))
                print("%s start, run %d: %s" % (mode, i + 1, ", ".join(line)), flush=True)
            results[mode] = (times, rss, tree)
        server.close()
        print()
        for mode, (times, rss, tree) in results.items():
            app, bare = wb.median(times["app"]), wb.median(times["bare"])
            app_rss, bare_rss = wb.median(rss["app"]), wb.median(rss["bare"])
            app_tree, bare_tree = wb.median(tree["app"]), wb.median(tree["bare"])
            print("%s start: median app %.0f ms, bare window %.0f ms, ratio %.3f (aim <= 1.02); "
                  "UI RSS app %.1f MiB, bare %.1f MiB, ratio %.3f (aim <= 1.05); "
                  "tree RSS app %.1f MiB, bare %.1f MiB, ratio %.3f"
                  % (mode, app, bare, app / bare, app_rss / 1024, bare_rss / 1024, app_rss / bare_rss,
                     app_tree / 1024, bare_tree / 1024, app_tree / bare_tree))
            if "chromium" in times:
                chromium, chromium_tree = wb.median(times["chromium"]), wb.median(tree["chromium"])
                # Chromium's browser process is not a UI process like ours:
                # its whole tree is what compares.
                print("%s start against a Chromium app window: median %.0f ms, ratio %.3f (aim <= 1.0); "
                      "tree RSS %.1f MiB, ratio %.3f (aim <= 1.0)"
                      % (mode, chromium, app / chromium, chromium_tree / 1024, app_tree / chromium_tree))


if __name__ == "__main__":
    main()

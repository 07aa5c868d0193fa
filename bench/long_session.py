#!/usr/bin/env python3
"""The UI process's memory over a long session (a benchmark, not a test).

Starts the application on the fixture page tests/fixtures/webapp/grow.html in
its allocate-and-free form: every 100 ms the page makes a block of <step> MiB
and lets go of the oldest once it holds <keep> of them, so its web process
works its allocator and collector all the time while what it holds stays
level. Samples the resident memory (VmRSS, and its anonymous part) of the
application's own process and of its web processes every <every> seconds for
<minutes> minutes, prints each sample, and at the end the UI process's
resident memory against its median in the first minute (the target: within
1.2 times), the web processes' peak, and how often a web process was ended.

  xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- \
      python3 bench/long_session.py [--minutes 30] [--every 10] [--step 4] [--keep 64] [--ceiling MiB]

--ceiling sets the managed "WebMemoryLimit" for the run (default: the
machine's). Set VELTRIX_APP to measure another build.
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

import webview_bench as wb

ROOT = Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tests" / "fixtures" / "webapp" / "serve.py"


def status_kib(pid, key):
    try:
        for line in Path("/proc", str(pid), "status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_processes(pid):
    found = []
    for child in wb.children(pid):
        try:
            if Path("/proc", str(child), "comm").read_text().strip().startswith("WebKitWebProc"):
                found.append(child)
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--step", type=int, default=4)
    parser.add_argument("--keep", type=int, default=64)
    parser.add_argument("--ceiling", type=int)
    options = parser.parse_args()
    if not wb.APP.exists():
        raise SystemExit("build %s first (cmake --build build --target new-veltrix)" % wb.APP)

    with wb.Workspace() as work:
        server = subprocess.Popen([sys.executable, str(FIXTURE), "--port", "0"], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        env = wb.home_environment(work / "home")
        env["QUORVALE_APP_URL"] = "http://127.0.0.1:%d/grow.html?step=%d&every=100&keep=%d" % (
            port, options.step, options.keep)
        if options.ceiling:
            managed = work / "etc"
            (managed / "veltrix").mkdir(parents=True)
            (managed / "veltrix" / "com.veltrix.NewVeltrix.json").write_text(
                json.dumps({"WebMemoryLimit": str(options.ceiling)}))
            env["XDG_CONFIG_DIRS"] = str(managed)
        app = subprocess.Popen([str(wb.APP), "--no-crash-monitor"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = work / "home" / "data" / "New Veltrix" / "New Quorvale.log"
        try:
            start = time.monotonic()
            end = start + options.minutes * 60
            first_minute, samples, web_peak = [], [], 0
            print("%7s %10s %10s %10s  %s" % ("seconds", "UI MiB", "UI anon", "web MiB", "web processes"), flush=True)
            while time.monotonic() < end:
                if app.poll() is not None:
                    raise SystemExit("the application ended (status %d)" % app.returncode)
                elapsed = time.monotonic() - start
                ui, anon = status_kib(app.pid, "VmRSS"), status_kib(app.pid, "RssAnon")
                webs = web_processes(app.pid)
                web = sum(status_kib(pid, "VmRSS") for pid in webs)
                web_peak = max([web_peak] + [status_kib(pid, "VmRSS") for pid in webs])
                samples.append((elapsed, ui))
                if elapsed <= 60:
                    first_minute.append(ui)
                print("%7.0f %10.1f %10.1f %10.1f  %d" % (elapsed, ui / 1024, anon / 1024, web / 1024, len(webs)),
                      flush=True)
                time.sleep(max(0.0, min(options.every, end - time.monotonic())))
            last = status_kib(app.pid, "VmRSS")
        finally:
            wb.stop(app)
            server.terminate()
            server.wait()
        text = log.read_text(errors="replace") if log.exists() else ""
        baseline = wb.median(first_minute) if first_minute else samples[0][1]
        print()
        print("UI process: first minute's median %.1f MiB, at the end %.1f MiB, ratio %.3f (target <= 1.2)"
              % (baseline / 1024, last / 1024, last / baseline))
        print("web processes: peak resident %.1f MiB; ended for memory %d times; reloads %d"
              % (web_peak / 1024, text.count("page renderer exceeded its memory limit"),
                 text.count("Reloading the page")))
        for line in text.splitlines():
            if "Web memory:" in line:
                print(line)


if __name__ == "__main__":
    main()

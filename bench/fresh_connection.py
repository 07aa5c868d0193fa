#!/usr/bin/env python3
"""Requests on fresh connections (a benchmark, not a test).

In one run, against the server as the application builds it
(veltrix_load_server) and nginx serving over TLS on this machine with the
same certificate (the anchor), alternating request by request:
  1. GET /api/auth/health, one curl per request: the time from TLS ready to
     the answer's first byte (time_starttransfer - time_appconnect);
     median and p90 of each, and their ratios to nginx's;
  2. the warm challenge: POST /api/auth/challenge, one curl per request
     (time_total), against `openssl genpkey` of an RSA 2048 key (the anchor),
     alternating, with a pause after each pair so that the key stock (made
     at the lowest priority) is full again; the medians and their ratio.

With --app the application itself (its window on a page that starts its
local server, as the web application does) is measured too, in the same
alternation, against the same nginx; it needs a display and a session bus:

  python3 bench/fresh_connection.py [--build build] [--requests 50] [--challenges 20] [--pause 1.0]
  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/fresh_connection.py --app

Needs curl, openssl and nginx (scripts/install-deps.sh installs them).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import load  # noqa: E402


def curl_times(url, ca, method="GET"):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", ca, "-X", method,
                          "-w", "%{http_code} %{time_appconnect} %{time_starttransfer} %{time_total}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "200":
        raise RuntimeError("%s answered %s" % (url, out[0]))
    appconnect, starttransfer, total = (float(x) * 1000 for x in out[1:])
    return starttransfer - appconnect, total


def genpkey_ms():
    began = time.monotonic()
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.monotonic() - began) * 1000


def median(values):
    return load.percentile(values, 50)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    parser.add_argument("--requests", type=int, default=50)
    parser.add_argument("--challenges", type=int, default=20)
    parser.add_argument("--pause", type=float, default=1.0)
    parser.add_argument("--nginx-workers", type=int, default=2)
    parser.add_argument("--app", action="store_true", help="measure the application itself too")
    args = parser.parse_args()
    server_binary = os.path.join(args.build, "bench", "veltrix_load_server")
    for program in ("curl", "openssl", "nginx", server_binary):
        if not shutil.which(program):
            sys.exit("%s is missing (scripts/install-deps.sh; cmake --build %s --target veltrix_load_server)"
                     % (program, args.build))

    work = tempfile.mkdtemp(prefix="veltrix-fresh-")
    children = []
    try:
        os.makedirs(os.path.join(work, "idp"))
        idp = subprocess.Popen([sys.executable, os.path.join(load.ROOT, "tests", "integration", "server_auth",
                                                             "fake_identity_provider.py"), os.path.join(work, "idp")],
                               stdout=subprocess.PIPE, text=True)
        children.append(idp)
        provider = json.loads(idp.stdout.readline())
        port = load.free_port()
        data = os.path.join(work, "data")
        server = subprocess.Popen([server_binary, str(port), data, provider["authority"], provider["caFile"], "0",
                                   load.USER], stdout=subprocess.PIPE, text=True)
        children.append(server)
        if server.stdout.readline().strip() != "ready":
            sys.exit("the server did not start")
        ca = os.path.join(data, "tls", "cert.pem")
        nginx_folder = os.path.join(work, "nginx")
        os.makedirs(nginx_folder)
        nginx_port = load.free_port()
        nginx = load.start_nginx(nginx_folder, ca, os.path.join(data, "tls", "key.pem"), nginx_port,
                                 args.nginx_workers)
        children.append(nginx)
        ours = "https://127.0.0.1:%d/api/auth/health" % port
        theirs = "https://127.0.0.1:%d/api/auth/health" % nginx_port
        challenge = "https://127.0.0.1:%d/api/auth/challenge" % port
        app = None
        if args.app:
            import webview_bench as wb
            pages = wb.PageServer()
            app_port = load.free_port()
            app_process, app_ca = wb.start_app_with_server(work, pages, app_port)
            children.append(app_process)
            app = "https://127.0.0.1:%d/api/auth/health" % app_port
            deadline = time.monotonic() + 30
            while True:
                try:
                    curl_times(app, app_ca)
                    break
                except (subprocess.CalledProcessError, RuntimeError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)

        for _ in range(3):  # warm-up: every side has its sessions, caches and key stock
            curl_times(ours, ca)
            curl_times(theirs, ca)
            if app:
                curl_times(app, app_ca)
        time.sleep(2)

        ours_ms, theirs_ms, app_ms = [], [], []
        for _ in range(args.requests):
            ours_ms.append(curl_times(ours, ca)[0])
            theirs_ms.append(curl_times(theirs, ca)[0])
            if app:
                app_ms.append(curl_times(app, app_ca)[0])

        challenge_ms, genpkey = [], []
        for _ in range(args.challenges):
            challenge_ms.append(curl_times(challenge, ca, "POST")[1])
            genpkey.append(genpkey_ms())
            time.sleep(args.pause)

        print("health on a fresh connection, TLS ready to first byte, %d requests each, alternating:"
              % args.requests)
        print("%-10s %10s %10s" % ("", "median ms", "p90 ms"))
        rows = [("server", ours_ms), ("nginx", theirs_ms)] + ([("app", app_ms)] if app else [])
        for name, values in rows:
            print("%-10s %10.3f %10.3f" % (name, median(values), load.percentile(values, 90)))
        print("server / nginx: median %.2fx, p90 %.2fx" % (
            median(ours_ms) / median(theirs_ms), load.percentile(ours_ms, 90) / load.percentile(theirs_ms, 90)))
        if app:
            print("app / nginx: median %.2fx, p90 %.2fx (aim <= 1.2 both)" % (
                median(app_ms) / median(theirs_ms), load.percentile(app_ms, 90) / load.percentile(theirs_ms, 90)))
        print("warm challenge on a fresh connection (curl time_total): median %.2f ms, p90 %.2f ms; "
              "openssl genpkey RSA 2048: median %.2f ms; ratio %.3fx" % (
                  median(challenge_ms), load.percentile(challenge_ms, 90), median(genpkey),
                  median(challenge_ms) / median(genpkey)))
    finally:
        load.stop_children(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

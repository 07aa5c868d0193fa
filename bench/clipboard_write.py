#!/usr/bin/env python3
"""A clipboard write of many files against curl (a benchmark, not a test).

Serves <files> files of <size> bytes from nginx on 127.0.0.1 and,
alternating in one run, fetches all of them
  - as one clipboard write (build/bench/veltrix_clipboard_write: the
    application's HTTP client, the store's blocking threads, a clipboard in
    memory), and
  - with `curl --parallel --parallel-max 8` into a fresh folder,
each with the same bearer token. Each side's time is the wall time of its
process, start to exit, and for the write also its own time inside the
process; prints every run, each side's median and the ratios of the medians
(the write over curl), and the writing process's resident memory before the
write and as its result arrives (aim: at most 50 MB more).

  python3 bench/clipboard_write.py [--build build] [--runs 7] [--files 1000] [--size 102400]
  python3 bench/clipboard_write.py --many      (10,000 files of 10 KiB: the per-file costs)

Needs curl and nginx (scripts/install-deps.sh installs them).
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the file host exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the file host did not start")


def start_nginx(work, files, size):
    root = os.path.join(work, "files")
    os.makedirs(root)
    block = os.urandom(size)
    for i in range(files):
        with open(os.path.join(root, "file-%d.bin" % i), "wb") as out:
            out.write(block)
    for folder, _, names in os.walk(work):
        os.chmod(folder, 0o755)
        for name in names:
            os.chmod(os.path.join(folder, name), 0o644)
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write("""daemon off;
worker_processes 2;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path %(w)s/tmp-body;
  proxy_temp_path %(w)s/tmp-proxy;
  fastcgi_temp_path %(w)s/tmp-fastcgi;
  uwsgi_temp_path %(w)s/tmp-uwsgi;
  scgi_temp_path %(w)s/tmp-scgi;
  server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"w": work, "p": port, "r": root})
    process = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process, "http://127.0.0.1:%d" % port, "nginx"


def timed(command, **kwargs):
    began = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    took = (time.monotonic() - began) * 1000
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.strip()))
    return took, result.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=100 * 1024)
    parser.add_argument("--many", action="store_true", help="10,000 files of 10 KiB")
    args = parser.parse_args()
    if args.many:
        args.files, args.size = 10000, 10 * 1024
    tool = os.path.join(args.build, "bench", "veltrix_clipboard_write")
    if not os.access(tool, os.X_OK):
        sys.exit("build %s first (cmake --build build --target veltrix_clipboard_write)" % tool)

    work = tempfile.mkdtemp(prefix="veltrix-clipboard-bench.")
    host = None
    try:
        host, base, name = start_nginx(work, args.files, args.size)
        config = os.path.join(work, "curl.conf")
        with open(config, "w") as out:
            out.write('header = "Authorization: Bearer %s"\nsilent\nfail\n' % TOKEN)
            for i in range(args.files):
                out.write('url = "%s/file-%d.bin"\noutput = "file-%d.bin"\n' % (base, i, i))
        curl = ["curl", "--parallel", "--parallel-max", "8", "--config", config]
        print("%d files of %d bytes from %s, %d runs each, alternating" % (args.files, args.size, name, args.runs))
        ours, inside, theirs, grown = [], [], [], []
        for run in range(args.runs + 1):  # the first pair warms the caches and is not counted
            target = os.path.join(work, "write")
            os.makedirs(target)
            took, printed = timed([tool, base, str(args.files), str(args.size), target, TOKEN])
            write_ms, rss_before, rss_after = printed.split()
            written = [f for f in os.listdir(target) if f.startswith("quorvale-clip-")]
            count = len(os.listdir(os.path.join(target, written[0])))
            shutil.rmtree(target)
            fetched = os.path.join(work, "curl")
            os.makedirs(fetched)
            curl_took, _ = timed(curl, cwd=fetched)
            curl_count = len(os.listdir(fetched))
            shutil.rmtree(fetched)
            if count != args.files or curl_count != args.files:
                raise RuntimeError("got %d and %d files" % (count, curl_count))
            label = "warm-up" if run == 0 else "run %d" % run
            growth = (int(rss_after) - int(rss_before)) / 1024
            print("%-8s clipboard write %7.1f ms (%s ms inside), curl %7.1f ms; resident %.1f MB before, %+.1f MB after"
                  % (label, took, write_ms, curl_took, int(rss_before) / 1024, growth))
            if run > 0:
                ours.append(took)
                inside.append(float(write_ms))
                theirs.append(curl_took)
                grown.append(growth)
        mo, mi, mc = statistics.median(ours), statistics.median(inside), statistics.median(theirs)
        print("median: clipboard write %.1f ms (%.1f ms inside), curl %.1f ms" % (mo, mi, mc))
        # Inside: the write alone, without the tool's own start and exit (the
        # application's client and threads are running already).
        print("ratio to curl: %.3f process to process, %.3f for the write alone; aim <= 1.1"
              % (mo / mc, mi / mc))
        print("resident memory after the write: %+.1f MB (largest %+.1f MB); aim <= +50 MB"
              % (statistics.median(grown), max(grown)))
    finally:
        if host is not None:
            host.terminate()
            host.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Load benchmark of the local server (a benchmark, not a test).

In one run, against the server as the application builds it
(veltrix_load_server, with the test identity provider for the handshake):
  1. a short wrk run on GET /api/auth/health alone (the baseline),
  2. wrk with CONNECTIONS keep-alive TLS connections on health for DURATION
     seconds while WS_CLIENTS WebSocket clients with sessions receive events
     and a challenge is made every 100 ms,
then the same wrk run against nginx (WORKERS workers) serving a static JSON
over TLS on loopback with the same certificate, as the reference.
Prints errors, p50/p90/p99/max latencies and the server's RSS before and after.

With --app, the same health run also goes to the application itself (its
window on a page that starts its local server, as the web application does),
printed against nginx's; it needs a display and a session bus:

  python3 bench/load.py [--build build] [--duration 30] [--connections 256]
  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/load.py --app

Needs wrk and nginx (scripts/install-deps.sh installs both).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "server_auth"))
import protocol_client as pc  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

TENANT = "9b0c6f1e-54a1-4c7b-8e3d-0f2a6d5c4b3a"
CLIENT = "c5d4e3f2-0000-4111-8222-933344445555"
USER = "grace@contoso.example"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds(pid):
    """CPU of the live children of pid (nginx's workers)."""
    total = 0.0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


class Args:
    """What protocol_client's helpers read from their command line."""

    def __init__(self, port, ca, **extra):
        self.port, self.ca = port, ca
        self.variant = "ok"
        self.__dict__.update(extra)


def register_sessions(port, ca, token, count):
    args = Args(port, ca, token=token, tenant=TENANT, client=CLIENT, email=USER)
    client = pc.Client(args)
    sessions = []
    for _ in range(count):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()).decode()
        challenge = client.request("POST", "/api/auth/challenge")["body"]
        answer = client.request("POST", "/api/auth/register", pc.registration_body(args, challenge, key))
        if answer["status"] != 200:
            raise RuntimeError("register failed: %r" % answer)
        sessions.append((answer["body"]["sessionId"], key_pem))
    return sessions


class Listener(threading.Thread):
    """One WebSocket client of the event channel that counts its events."""

    def __init__(self, port, ca, session):
        super().__init__(daemon=True)
        self.port, self.ca, self.session = port, ca, session
        self.events = 0
        self.error = None
        self.ready = threading.Event()
        self.sock = None

    def run(self):
        try:
            token = pc.session_token(*self.session)
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            self.sock = ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname="127.0.0.1")
            key = "dGhlIHNhbXBsZSBub25jZQ=="
            self.sock.sendall(("GET /api/notifications?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n"
                               % (urllib.parse.quote(token, safe=""), self.port, key)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = self.sock.recv(1)
                if not chunk:
                    raise EOFError("closed during the upgrade")
                head += chunk
            if b" 101 " not in head.split(b"\r\n", 1)[0]:
                raise RuntimeError("upgrade refused: %r" % head[:40])
            self.ready.set()
            while True:
                opcode, _ = pc.read_frame(self.sock)
                if opcode == 1:
                    self.events += 1
                elif opcode == 8:
                    return
        except Exception as error:  # noqa: BLE001 - reported at the end
            if not isinstance(error, (EOFError, OSError)) or not self.ready.is_set():
                self.error = repr(error)
            self.ready.set()


class Challenger(threading.Thread):
    """A challenge every 100 ms on one keep-alive connection."""

    def __init__(self, port, ca):
        super().__init__(daemon=True)
        self.port, self.ca = port, ca
        self.latencies = []
        self.failures = {}
        self.stop = threading.Event()

    def run(self):
        client = pc.Client(Args(self.port, self.ca))
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                status = client.request("POST", "/api/auth/challenge")["status"]
            except Exception as error:  # noqa: BLE001
                status = type(error).__name__
                client = pc.Client(Args(self.port, self.ca))
            elapsed = time.monotonic() - started
            if status == 200:
                self.latencies.append(elapsed * 1000)
            else:
                self.failures[str(status)] = self.failures.get(str(status), 0) + 1
            self.stop.wait(max(0.0, 0.1 - elapsed))


def parse_wrk(text):
    def latency(label):
        m = re.search(r"^\s*%s%%\s+([\d.]+)(us|ms|s)\s*$" % label, text, re.M)
        if not m:
            return None
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    def maximum():
        m = re.search(r"^\s*Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\s", text, re.M)
        if not m:
            return None
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    return {"rps": float(m.group(1)) if m else 0.0, "p50": latency("50"), "p90": latency("90"),
            "p99": latency("99"), "max": maximum(),
            "socketErrors": sum(int(x) for x in errors.groups()) if errors else 0,
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def run_wrk(url, connections, seconds, threads):
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    return parse_wrk(out)


def start_nginx(folder, cert, key, port, workers):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes %d;
pid %s/nginx.pid;
error_log %s/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log %s/nginx-access.log;
  keepalive_requests 100000000;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
  server {
    listen 127.0.0.1:%d ssl;
    # nginx 1.22 leaves TLS 1.3 off unless asked; speak what our server
    # speaks, or the anchor skips TLS 1.3's session tickets.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate %s;
    ssl_certificate_key %s;
    location = /api/auth/health {
      default_type application/json;
      return 200 '{"state":"OK","version":"0.0.0"}';
    }
  }
}
""" % (workers, folder, folder, folder, folder, folder, folder, folder, folder, port, cert, key))
    process = subprocess.Popen(["nginx", "-c", conf, "-p", folder], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return process


def wait_for_port(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def stop_children(children):
    """Ends the benchmark's programs, the last started first."""
    for child in reversed(children):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def fmt(value):
    return "-" if value is None else "%.2f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--duration", type=int, default=30)
    parser.add_argument("--baseline", type=int, default=10)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--ws-clients", type=int, default=50)
    parser.add_argument("--events-per-second", type=int, default=20)
    parser.add_argument("--nginx-workers", type=int, default=2)
    parser.add_argument("--app", action="store_true", help="run health against the application itself too")
    args = parser.parse_args()
    server_binary = os.path.join(args.build, "bench", "veltrix_load_server")
    for program in ("wrk", "nginx", server_binary):
        if not shutil.which(program):
            sys.exit("%s is missing (scripts/install-deps.sh; cmake --build %s --target veltrix_load_server)"
                     % (program, args.build))

    work = tempfile.mkdtemp(prefix="veltrix-load-")
    children = []
    try:
        os.makedirs(os.path.join(work, "idp"))
        idp = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "integration", "server_auth",
                                                             "fake_identity_provider.py"), os.path.join(work, "idp")],
                               stdout=subprocess.PIPE, text=True)
        children.append(idp)
        provider = json.loads(idp.stdout.readline())
        ca = provider["caFile"]

        port = free_port()
        data = os.path.join(work, "data")
        server = subprocess.Popen([server_binary, str(port), data, provider["authority"], ca,
                                   str(args.events_per_second), USER], stdout=subprocess.PIPE, text=True)
        children.append(server)
        if server.stdout.readline().strip() != "ready":
            sys.exit("the server did not start")
        # The certificate of the server is self-signed; clients here trust it
        # directly (wrk does not check certificates).
        server_ca = os.path.join(data, "tls", "cert.pem")
        health = "https://127.0.0.1:%d/api/auth/health" % port

        token = pc.Client(Args(provider["port"], ca)).request(
            "GET", "/_control/token?" + urllib.parse.urlencode(
                {"kind": "valid", "tenant": TENANT, "aud": CLIENT, "user": USER}))["body"]
        # The identity provider answers the token as text.
        sessions = register_sessions(port, server_ca, token, args.ws_clients)

        run_wrk(health, 16, 2, 1)  # warm-up
        baseline = run_wrk(health, args.connections, args.baseline, args.threads)

        listeners = [Listener(port, server_ca, s) for s in sessions]
        for listener in listeners:
            listener.start()
        for listener in listeners:
            listener.ready.wait(30)
        time.sleep(1)
        rss_before = rss_kib(server.pid)
        cpu_before = cpu_seconds(server.pid)
        challenger = Challenger(port, server_ca)
        challenger.start()
        loaded = run_wrk(health, args.connections, args.duration, args.threads)
        cpu_used = cpu_seconds(server.pid) - cpu_before
        challenger.stop.set()
        challenger.join()
        events = [listener.events for listener in listeners]
        ws_errors = [listener.error for listener in listeners if listener.error]
        for listener in listeners:
            try:
                listener.sock.close()
            except Exception:  # noqa: BLE001
                pass
        time.sleep(3)
        rss_after = rss_kib(server.pid)

        nginx_folder = os.path.join(work, "nginx")
        os.makedirs(nginx_folder)
        nginx_port = free_port()
        nginx = start_nginx(nginx_folder, server_ca, os.path.join(data, "tls", "key.pem"), nginx_port,
                            args.nginx_workers)
        children.append(nginx)
        run_wrk("https://127.0.0.1:%d/api/auth/health" % nginx_port, 16, 2, 1)
        nginx_cpu_before = children_cpu_seconds(nginx.pid)
        reference = run_wrk("https://127.0.0.1:%d/api/auth/health" % nginx_port, args.connections, args.duration,
                            args.threads)
        nginx_cpu_used = children_cpu_seconds(nginx.pid) - nginx_cpu_before

        whole_app = None
        if args.app:
            sys.path.insert(0, HERE)
            import webview_bench as wb
            pages = wb.PageServer()
            app_port = free_port()
            app_process, _ = wb.start_app_with_server(work, pages, app_port)
            children.append(app_process)
            app_health = "https://127.0.0.1:%d/api/auth/health" % app_port
            run_wrk(app_health, 16, 2, 1)
            whole_app = run_wrk(app_health, args.connections, args.duration, args.threads)

        log_files = sorted(name for name in os.listdir(data) if ".log" in name)

        print("health, %d connections, %d s: %s" % (args.connections, args.duration, health))
        print("%-34s %10s %9s %9s %9s %9s %8s %8s" % ("run", "req/s", "p50 ms", "p90 ms", "p99 ms", "max ms",
                                                    "sockErr", "non-2xx"))
        for name, r in (("server, health alone (%d s)" % args.baseline, baseline),
                        ("server, with WS + challenges", loaded),
                        ("nginx, %d workers" % args.nginx_workers, reference)) + (
                            (("the application, health alone", whole_app),) if whole_app else ()):
            print("%-34s %10.0f %9s %9s %9s %9s %8d %8d" % (name, r["rps"], fmt(r["p50"]), fmt(r["p90"]),
                                                         fmt(r["p99"]), fmt(r["max"]), r["socketErrors"],
                                                         r["non2xx"]))
        print("throughput vs nginx: %.2fx; p99 vs nginx: %.2fx" % (
            loaded["rps"] / reference["rps"] if reference["rps"] else 0,
            loaded["p99"] / reference["p99"] if reference["p99"] and loaded["p99"] else 0))
        if whole_app:
            print("the application vs nginx: throughput %.2fx (aim >= 1.0); p99 %.2fx (aim <= 1.2)" % (
                whole_app["rps"] / reference["rps"] if reference["rps"] else 0,
                whole_app["p99"] / reference["p99"] if reference["p99"] and whole_app["p99"] else 0))
        print("server CPU during the loaded run: %.1f s (%.1f us per request); nginx: %.1f s (%.1f us per request)" % (
            cpu_used, cpu_used / max(loaded["rps"] * args.duration, 1) * 1e6,
            nginx_cpu_used, nginx_cpu_used / max(reference["rps"] * args.duration, 1) * 1e6))
        print("challenges: %d answered, p50 %s ms, p99 %s ms, failures %s" % (
            len(challenger.latencies), fmt(percentile(challenger.latencies, 50)),
            fmt(percentile(challenger.latencies, 99)), challenger.failures or "none"))
        print("WebSocket clients: %d, events each: min %d, median %d, max %d; errors: %s" % (
            len(events), min(events) if events else 0, statistics.median(events) if events else 0,
            max(events) if events else 0, ws_errors or "none"))
        print("server RSS: %.1f MiB before, %.1f MiB after (%+.1f MiB)" % (
            rss_before / 1024, rss_after / 1024, (rss_after - rss_before) / 1024))
        print("log files after the run: %s" % ", ".join(log_files))
    finally:
        stop_children(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

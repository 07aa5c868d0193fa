#!/usr/bin/env python3
"""A cloud file host for the clipboard's tests, on 127.0.0.1.

Usage: file_server.py <folder> [--tls]. With --tls it serves HTTPS with a
certificate for 127.0.0.1 from a test CA written into <folder>. Prints one
JSON line {"port", "caFile"} when it is ready.

  GET /auth/<token>/<name>[?size=N]  the file, only with "Authorization: Bearer <token>" (else 401)
  GET /open/<name>[?size=N]          the file, to anyone
  GET /status/<code>                 answers that status
  GET /redirect?to=<url>             302 to <url>
  GET /held/<name>[?size=N]          the file, to anyone, once /_control/release came
                                     (at most 120 s later)
  GET /_control/log                  every request so far: [{"path", "authorization"}]
  GET /_control/held                 how many /held requests are waiting now
  GET /_control/release              lets every /held request, waiting or later, answer

A file's bytes depend only on its name and size (N bytes, default 64), so
the tests can compute them: see content() below.
"""
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

LOG = []
LOG_LOCK = threading.Lock()
CACHE = {}
RELEASED = threading.Event()
HELD = [0]


def content(name, size):
    """sha256(name) repeated to `size` bytes."""
    key = (name, size)
    if key not in CACHE:
        block = hashlib.sha256(name.encode("utf-8")).digest()
        CACHE[key] = (block * (size // len(block) + 1))[:size]
    return CACHE[key]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if parts[:2] == ["_control", "log"]:
            with LOG_LOCK:
                body = json.dumps(LOG).encode()
            return self.answer(200, body, {"Content-Type": "application/json"})
        if parts[:2] == ["_control", "held"]:
            with LOG_LOCK:
                body = json.dumps(HELD[0]).encode()
            return self.answer(200, body, {"Content-Type": "application/json"})
        if parts[:2] == ["_control", "release"]:
            RELEASED.set()
            return self.answer(200, b"released")
        with LOG_LOCK:
            LOG.append({"path": self.path, "authorization": self.headers.get("Authorization")})
        size = int(query.get("size", ["64"])[0])
        if len(parts) == 3 and parts[0] == "auth":
            if self.headers.get("Authorization") != "Bearer " + parts[1]:
                return self.answer(401, b"no")
            return self.answer(200, content(parts[2], size), {"Content-Type": "application/octet-stream"})
        if len(parts) == 2 and parts[0] == "open":
            return self.answer(200, content(parts[1], size), {"Content-Type": "application/octet-stream"})
        if len(parts) == 2 and parts[0] == "held":
            with LOG_LOCK:
                HELD[0] += 1
            RELEASED.wait(120)
            with LOG_LOCK:
                HELD[0] -= 1
            return self.answer(200, content(parts[1], size), {"Content-Type": "application/octet-stream"})
        if len(parts) == 2 and parts[0] == "status":
            return self.answer(int(parts[1]), b"status body")
        if parts == ["redirect"]:
            return self.answer(302, b"", {"Location": query["to"][0]})
        return self.answer(404, b"unknown")

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    folder = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    ca_file = ""
    if "--tls" in sys.argv[2:]:
        from test_ca import make_certificates
        ca_file, cert_file, key_file = make_certificates(folder, "Cloud file host test CA",
                                                          dns_names=("files.corp.test",))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "caFile": ca_file}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

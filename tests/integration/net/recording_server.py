#!/usr/bin/env python3
"""A loopback web server for the HTTP client's tests that records every
request it receives.

Serves the same routes over http and over https (a certificate for 127.0.0.1
and localhost from a test CA that it makes at start-up):
  GET|POST /echo                  200, the request as JSON
  GET /status/<n>                 status n, header "X-Test: yes", body "status <n>"
  GET /redirect?to=<url>&code=<n> status n (302 by default) to <url>
  GET /loop                       302 to /loop
  GET /bytes/<n>[?chunked=1]      n bytes of a fixed pattern (see pattern())
  GET /stall/<n>                  announces 2n bytes, sends n, then nothing
  GET /hold                       200 after 300 ms; counts overlapping holds
  GET /headers/<n>                200 with n headers of 100 bytes each
  GET /_control/log               the recorded requests, as a JSON list
  GET /_control/stats             {"maxHolds": ...}
Control requests are not recorded.

Usage: recording_server.py <folder>. Writes ca.pem into <folder> and prints
one JSON line {"http": port, "https": port, "caFile": path} when ready.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import test_ca  # noqa: E402

PATTERN = bytes(range(256)) * 256  # 64 KiB


def pattern(n):
    """The first n bytes of the endless sequence 0, 1, ..., 255, 0, 1, ..."""
    whole, rest = divmod(n, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.holds = 0
        self.max_holds = 0


def make_handler(recorder, scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, headers=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def record(self, body):
            entry = {"scheme": scheme, "method": self.command, "path": self.path,
                     "headers": [[k, v] for k, v in self.headers.items()],
                     "body": body.decode("latin-1")}
            with recorder.lock:
                recorder.requests.append(entry)
            return entry

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0"))
            return self.rfile.read(length) if length else b""

        def do_POST(self):
            self.route(self.read_body())

        def do_GET(self):
            self.route(b"")

        def route(self, body):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            parts = url.path.strip("/").split("/")
            if url.path == "/_control/log":
                with recorder.lock:
                    return self.answer(200, json.dumps(recorder.requests))
            if url.path == "/_control/stats":
                with recorder.lock:
                    return self.answer(200, json.dumps({"maxHolds": recorder.max_holds}))
            entry = self.record(body)
            if url.path == "/echo":
                return self.answer(200, json.dumps(entry), [("Content-Type", "application/json")])
            if parts[0] == "status" and len(parts) == 2:
                status = int(parts[1])
                return self.answer(status, "status %d" % status, [("X-Test", "yes"), ("X-Test", "again")])
            if url.path == "/redirect":
                return self.answer(int(query.get("code", "302")), "", [("Location", query["to"])])
            if url.path == "/loop":
                return self.answer(302, "", [("Location", "/loop")])
            if parts[0] == "bytes" and len(parts) == 2:
                return self.send_bytes(int(parts[1]), query.get("chunked") == "1")
            if parts[0] == "stall" and len(parts) == 2:
                n = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(2 * n))
                self.end_headers()
                self.wfile.write(pattern(n))
                self.wfile.flush()
                # Until the client gives up and closes the connection.
                self.connection.settimeout(None)
                while self.connection.recv(4096):
                    pass
                return
            if parts[0] == "headers" and len(parts) == 2:
                self.send_response(200)
                for i in range(int(parts[1])):
                    self.send_header("X-Filler-%d" % i, "f" * 80)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/hold":
                with recorder.lock:
                    recorder.holds += 1
                    recorder.max_holds = max(recorder.max_holds, recorder.holds)
                time.sleep(0.3)
                with recorder.lock:
                    recorder.holds -= 1
                return self.answer(200, "held")
            return self.answer(404, "not found")

        def send_bytes(self, n, chunked):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = 0
            while sent < n:
                piece = PATTERN[:min(len(PATTERN), n - sent)]
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")

    return Handler


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    folder = sys.argv[1]
    ca_file, cert_file, key_file = test_ca.make_certificates(folder, "Recording server test CA", "", ["localhost"])
    recorder = Recorder()
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(recorder, "http"))
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(recorder, "https"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    serve(plain)
    serve(secure)
    print(json.dumps({"http": plain.server_address[1], "https": secure.server_address[1], "caFile": ca_file}),
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

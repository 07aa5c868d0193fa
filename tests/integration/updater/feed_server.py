#!/usr/bin/env python3
"""A loopback release feed for the updater's tests: serves the files of a
folder, read afresh at each request, over https (a certificate for 127.0.0.1
and localhost from a test CA made at start-up) and over http. A missing file
answers 404.

Usage: feed_server.py <folder>. Writes ca.pem beside the folder and prints
one JSON line {"http": port, "https": port, "caFile": path} when ready.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import test_ca  # noqa: E402


def make_handler(folder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            name = urllib.parse.urlsplit(self.path).path.lstrip("/")
            path = os.path.join(folder, name)
            if "/" in name or not os.path.isfile(path):
                body, status = b"not found", 404
            else:
                with open(path, "rb") as f:
                    body, status = f.read(), 200
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    folder = sys.argv[1]
    certs = os.path.dirname(os.path.abspath(folder))
    ca_file, cert_file, key_file = test_ca.make_certificates(certs, "Updater Test CA", dns_names=("localhost",))
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(folder))
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(folder))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"http": plain.server_address[1], "https": secure.server_address[1], "caFile": ca_file}),
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

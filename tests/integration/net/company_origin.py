#!/usr/bin/env python3
"""The outside origin of the company-network tests: http on port 8080 and
https on port 8443 of every address of its network namespace, with a
certificate for files.corp.test, keys.corp.test, 192.0.2.10 and 127.0.0.1
from a CA of the given name.

  GET /file/<name>   200, "contents of <name>"
  GET /proxy.pac     the PAC script in <folder>/proxy.pac
  GET /feed/<name>   the file <folder>/feed/<name> (a release feed), 404 when missing
  GET /<tenant>/v2.0/.well-known/openid-configuration, GET /<tenant>/discovery/keys
                     an identity platform's discovery and key set (one key, "company-key")
  POST /<tenant>/oauth2/v2.0/token
                     200, {"access_token": "company-token", "token_type": "Bearer"}
  GET /<other>       200, "ok <path>"
The query is left out when a path is matched.

Usage: company_origin.py <folder> <ca name>. Writes ca.pem into <folder> and
prints one JSON line {"caFile": path} when ready.
"""
import http.server
import json
import os
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import test_ca  # noqa: E402


def make_handler(folder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body, content_type="text/plain", status=200):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            if self.path.split("?")[0].endswith("/oauth2/v2.0/token"):
                body = json.dumps({"access_token": "company-token", "token_type": "Bearer"}).encode()
                return self.answer(body, "application/json")
            self.answer(b"not found", status=404)

        def do_GET(self):
            path = self.path.split("?")[0]
            host = self.headers.get("Host", "")
            if path.startswith("/file/"):
                return self.answer(("contents of " + path[len("/file/"):]).encode())
            if path == "/proxy.pac":
                with open(os.path.join(folder, "proxy.pac"), "rb") as f:
                    return self.answer(f.read(), "application/x-ns-proxy-autoconfig")
            if path.startswith("/feed/"):
                name = os.path.basename(path)
                try:
                    with open(os.path.join(folder, "feed", name), "rb") as f:
                        return self.answer(f.read(), "application/octet-stream")
                except OSError:
                    return self.answer(b"not found", status=404)
            if path.endswith("/v2.0/.well-known/openid-configuration"):
                tenant = path.split("/")[1]
                body = {"jwks_uri": "https://%s/%s/discovery/keys" % (host, tenant)}
                return self.answer(json.dumps(body).encode(), "application/json")
            if path.endswith("/discovery/keys"):
                body = {"keys": [{"kid": "company-key", "kty": "RSA", "n": "sXch", "e": "AQAB"}]}
                return self.answer(json.dumps(body).encode(), "application/json")
            self.answer(("ok " + self.path).encode())

    return Handler


def main():
    folder, ca_name = sys.argv[1], sys.argv[2]
    ca_file, cert_file, key_file = test_ca.make_certificates(
        folder, ca_name, prefix="origin-", dns_names=("files.corp.test", "keys.corp.test"),
        ip_addresses=("192.0.2.10",))
    plain = http.server.ThreadingHTTPServer(("0.0.0.0", 8080), make_handler(folder))
    secure = http.server.ThreadingHTTPServer(("0.0.0.0", 8443), make_handler(folder))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"caFile": ca_file}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Serves one file over plain HTTP on 127.0.0.1 with sendfile(), so that the
server is never the slower end of a download benchmark.

Usage: sendfile_server.py <file>. Prints the port when ready; any request
path gets the file.
"""
import http.server
import os
import sys


def main():
    path = sys.argv[1]
    size = os.path.getsize(path)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                self.connection.sendfile(f)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

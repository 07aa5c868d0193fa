#!/usr/bin/env python3
"""A client that sends its body right behind its head, in one sendall, and
only then reads the answer, as a careless uploader does.

  streaming_client.py PORT COUNT LENGTH [PATH]

Sends COUNT such requests declaring and sending LENGTH bytes of body to PATH
(default /api/auth/register), each on its own TLS connection, and prints one
JSON object: {"statuses": {"<status line or error>": count}}.
"""
import collections
import json
import socket
import ssl
import sys


def main():
    port, count, length = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/api/auth/register"
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()
    body = b"x" * length
    statuses = collections.Counter()
    for _ in range(count):
        sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
        try:
            sock.sendall(head + body)
            data = b""
            while b"\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            statuses[data.split(b"\r\n")[0].decode("latin-1") or "closed without an answer"] += 1
        except (OSError, ssl.SSLError) as e:
            statuses[type(e).__name__ + ": " + str(e)] += 1
        finally:
            sock.close()
    print(json.dumps({"statuses": statuses}), flush=True)


if __name__ == "__main__":
    main()

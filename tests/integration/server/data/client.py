#!/usr/bin/env python3
"""An independent client of the local server, on Python's own TLS stack.

client.py ws  <port> <cafile|-> <target>   WebSocket: handshake, one message
                                           each way, then wait for the close
client.py raw <port> <cafile|-> <hex>      send raw bytes, print the status line
                                           and read until the server closes
client.py head <port> <cafile|-> <hex>     send raw bytes, print the first status
                                           line and leave
client.py ws-silent <port> <cafile|-> <target>
                                           WebSocket handshake, then never read
                                           for eight seconds

With "-" as cafile the connection is plain TCP. Output is one fact a line.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import time


def connect(port, cafile):
    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    if cafile == "-":
        return sock
    context = ssl.create_default_context(cafile=cafile)
    return context.wrap_socket(sock, server_hostname="127.0.0.1")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def read_frame(sock):
    b0, b1 = read_exact(sock, 2)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exact(sock, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exact(sock, 8))
    if b1 & 0x80:
        raise ValueError("server frames must not be masked")
    return b0 & 0x0F, read_exact(sock, length)


def send_frame(sock, opcode, payload):
    mask = os.urandom(4)
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(header + mask + masked)


def websocket(sock, target, silent=False):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (
            f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://addin.example\r\n"
            f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    head = read_head(sock)
    lines = head.split("\r\n")
    print("status", lines[0].split(" ")[1], flush=True)
    if not lines[0].startswith("HTTP/1.1 101"):
        return
    if silent:
        time.sleep(8)
        return
    expected = base64.b64encode(
        hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    ).decode()
    headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    accepted = headers.get("sec-websocket-accept")
    print("accept", "ok" if accepted == expected else f"bad {accepted!r}", flush=True)
    print("cors", headers.get("access-control-allow-origin", "-"), flush=True)
    opcode, payload = read_frame(sock)
    print("text" if opcode == 1 else f"opcode {opcode}", payload.decode(), flush=True)
    send_frame(sock, 1, b"ping!")
    opcode, payload = read_frame(sock)
    print("text" if opcode == 1 else f"opcode {opcode}", payload.decode(), flush=True)
    sock.settimeout(30)
    opcode, payload = read_frame(sock)
    if opcode == 8:
        (code,) = struct.unpack("!H", payload[:2])
        print("close", code, flush=True)
        send_frame(sock, 8, payload[:2])
    else:
        print(f"opcode {opcode}", flush=True)


def raw(sock, data):
    sock.sendall(data)
    head = read_head(sock)
    print("status", head.split("\r\n")[0], flush=True)
    rest = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
    except (ssl.SSLError, OSError):
        pass
    print("closed", flush=True)


def main():
    mode, port, cafile, argument = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    sock = connect(port, cafile)
    if mode == "ws":
        websocket(sock, argument)
    elif mode == "ws-silent":
        websocket(sock, argument, silent=True)
    elif mode == "head":
        sock.sendall(bytes.fromhex(argument))
        print("status", read_head(sock).split("\r\n")[0], flush=True)
    else:
        raw(sock, bytes.fromhex(argument))


if __name__ == "__main__":
    main()

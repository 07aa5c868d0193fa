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
client.py flood <port> <cafile> <count> <path length>
                                           <count> GETs of a path of <path length>
                                           bytes over four keep-alive
                                           connections; prints the statuses
client.py ws-eager <port> <cafile|-> <target> <size>
                                           one sendall of the upgrade request,
                                           a ping and a text frame of <size>
                                           bytes; prints what comes back

With "-" as cafile the connection is plain TCP. Output is one fact a line.
"""
import base64
import collections
import hashlib
import http.client
import os
import socket
import ssl
import struct
import sys
import threading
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


def read_raw_frame(sock):
    b0, b1 = read_exact(sock, 2)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exact(sock, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exact(sock, 8))
    if b1 & 0x80:
        raise ValueError("server frames must not be masked")
    return bool(b0 & 0x80), b0 & 0x0F, read_exact(sock, length)


def read_frame(sock):
    _, opcode, payload = read_raw_frame(sock)
    return opcode, payload


def read_message(sock):
    """One whole message: a data frame and its continuation frames (the
    server fragments long messages), or one control frame."""
    fin, opcode, payload = read_raw_frame(sock)
    while not fin:
        fin, _, more = read_raw_frame(sock)
        payload += more
    return opcode, payload


def frame(opcode, payload):
    mask = os.urandom(4)
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return header + mask + masked


def send_frame(sock, opcode, payload):
    sock.sendall(frame(opcode, payload))


def upgrade_request(target, key):
    return (
        f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://addin.example\r\n"
        f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n"
    ).encode()


def eager(sock, target, size):
    """Sends its first frames in the same write as the request, as a client
    that does not wait for the 101 would."""
    key = base64.b64encode(os.urandom(16)).decode()
    text = (b"eager\r!" * (size // 7 + 1))[:size]
    data = upgrade_request(target, key) + frame(9, b"are you there") + frame(1, text)
    if size > 65536:
        # Over the server's message limit the frame's header alone ends the
        # connection: the rest would meet a closed connection and fail the
        # write before the answers already sent could be read.
        data = data[: len(data) - size + 1000]
    sock.sendall(data)
    head = read_head(sock)
    print("status", head.split("\r\n")[0].split(" ")[1], flush=True)
    if not head.startswith("HTTP/1.1 101"):
        return
    while True:
        try:
            opcode, payload = read_message(sock)
        except EOFError:
            print("connection closed", flush=True)
            return
        if opcode == 10:
            print("pong", payload.decode(), flush=True)
        elif opcode == 1 and payload.startswith(b"echo:"):
            print("echo", "same" if payload[5:] == text else f"differs ({len(payload) - 5} bytes)", flush=True)
            break
        elif opcode == 1:
            print("text", payload.decode(), flush=True)
        elif opcode == 8:
            print("close", struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "without code", flush=True)
            return
        else:
            print(f"opcode {opcode}", flush=True)
            break
    send_frame(sock, 8, struct.pack("!H", 1000))
    opcode, payload = read_message(sock)
    print("close", struct.unpack("!H", payload[:2])[0] if opcode == 8 and len(payload) >= 2 else opcode, flush=True)


def websocket(sock, target, silent=False):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(upgrade_request(target, key))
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


def flood(port, cafile, count, path_length):
    path = "/api/flood/" + "x" * max(0, path_length - len("/api/flood/"))
    statuses = collections.Counter()
    lock = threading.Lock()

    def worker(n):
        context = ssl.create_default_context(cafile=cafile)
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        for _ in range(n):
            connection.request("GET", path, headers={"Origin": "https://" + "o" * 4000 + ".example"})
            response = connection.getresponse()
            response.read()
            with lock:
                statuses[response.status] += 1
        connection.close()

    threads = [threading.Thread(target=worker, args=(count // 4 + (1 if i < count % 4 else 0),)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status, n in sorted(statuses.items()):
        print("status", status, n, flush=True)


def main():
    mode, port, cafile, argument = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "flood":
        flood(port, cafile, int(argument), int(sys.argv[5]))
        return
    sock = connect(port, cafile)
    if mode == "ws":
        websocket(sock, argument)
    elif mode == "ws-silent":
        websocket(sock, argument, silent=True)
    elif mode == "ws-eager":
        eager(sock, argument, int(sys.argv[5]))
    elif mode == "head":
        sock.sendall(bytes.fromhex(argument))
        print("status", read_head(sock).split("\r\n")[0], flush=True)
    else:
        raw(sock, bytes.fromhex(argument))


if __name__ == "__main__":
    main()

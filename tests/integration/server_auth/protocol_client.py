#!/usr/bin/env python3
"""An independent client of the local API, written from docs/local-api.md.

Every command prints JSON, one object a line, and exits 0 unless it could
not run at all. Common options: --port P --ca CAFILE.

  health   [--hash HEX] [--email ADDRESS]    GET /api/auth/health; with --email
                                             the client computes the hash itself
  challenge --out FILE [--count N] [--origin ORIGIN]
      POST /api/auth/challenge N times (as a web page of ORIGIN would when
      given), answers kept in FILE; prints the last one's status, nonce and
      key, and how many seconds it took ("seconds", the connection's
      handshake included for the first; "requestSeconds", without it).
  register --token T --tenant T --client C --email E [--variant V]
           [--challenge FILE [--index I]] [--session-out FILE] [--count N]
      Registers a session (N times with one session key). Variants: ok,
      bad-nonce, replay, bad-signature, sign-decoded-nonce, undecryptable,
      not-base64, missing-field, wrong-type, array-body, rsa-1024 and
      rsa-3072 (session keys of those sizes), p256 (an elliptic-curve
      session key signing with ECDSA).
  call     --path P [--session FILE] [--auth TEXT] [--host HOST] [--index I]
           [--method M] [--body TEXT | --body-file FILE]
      GET (or M) with "Authorization: Bearer <fresh session token>" (or
      --auth verbatim; neither when no session is given), with TEXT (or the
      bytes of FILE) as the body when given.
  flood    --count N [--origin ORIGIN] [--timeout SECONDS]
      POST /api/auth/challenge N times at once, each on its own connection,
      as a web page of ORIGIN would; prints {"statuses": {status: count}}.
  loops    --count N --until FILE [--origin ORIGIN]
      N loops, each POSTing /api/auth/challenge over its own connection (a
      new one after an error) as fast as it can, as a web page of ORIGIN
      would, until FILE exists; prints {"running": true} once every loop has
      had an answer, then {"statuses": {status: count}}.
  leaving  --count N --until FILE [--variant subdomains|sites]
      N loops, each opening a connection, POSTing /api/auth/challenge from
      an origin never used before and closing the connection 50 ms later
      without reading, until FILE exists: origins https://r<K>.attacker.example
      (subdomains, as one web site can make them), or https://r<K>.attacker<K>.example
      (sites: a new site each time, as a local process can claim); prints
      {"running": true} once every loop has sent one, then {"sent": count,
      "failed": count}.
  refused  --variant register|upgrade --count N
      N requests the server refuses, as fast as one client can: registers
      with a nonce never issued (text/plain, as a web page sends them without
      a pre-flight) over one connection, or WebSocket upgrades without a
      token, each on its own connection; prints {"statuses": {status: count}}.
  listen   [--session FILE] [--token TEXT] [--send TEXT]
      Opens the WebSocket /api/notifications?token=<session token>, prints
      {"upgrade": status}, then every frame until the server closes.
"""
import argparse
import base64
import hashlib
import http.client
import itertools
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import unicodedata
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SESSION_TOKEN_TAG = "VXSESSION "
IDENTITY_HASH_PREFIX = "veltrix-desktop-owner:v1"


def out(obj):
    print(json.dumps(obj), flush=True)


def context(args):
    return ssl.create_default_context(cafile=args.ca)


class Client:
    def __init__(self, args):
        self.conn = http.client.HTTPSConnection("127.0.0.1", args.port, context=context(args),
                                                timeout=getattr(args, "timeout", 30))

    def request(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        self.conn.request(method, path, body=body, headers=headers)
        response = self.conn.getresponse()
        data = response.read()
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = data.decode("utf-8", "replace")
        return {"status": response.status, "body": parsed,
                "contentType": response.getheader("Content-Type")}


def identity_hash(email):
    # What a JavaScript client computes: trim() then toLowerCase().
    normalised = email.strip().lower()
    return hashlib.sha256((IDENTITY_HASH_PREFIX + normalised).encode()).hexdigest()


def session_token(session_id, key_pem):
    key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    payload = (SESSION_TOKEN_TAG + json.dumps({"ts": int(time.time() * 1000)})).encode()
    signature = key.sign(payload, padding.PKCS1v15(), hashes.SHA256())
    return session_id + "." + base64.b64encode(payload).decode() + "." + base64.b64encode(signature).decode()


def hybrid_encrypt(server_public_pem, text):
    server_key = serialization.load_pem_public_key(server_public_pem.encode())
    aes_key = os.urandom(32)
    wrapped = server_key.encrypt(aes_key, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                                       label=None))
    nonce = os.urandom(12)
    sealed = AESGCM(aes_key).encrypt(nonce, text.encode(), None)  # ciphertext followed by the 16-byte tag
    return wrapped + nonce + sealed


def cmd_health(args):
    client = Client(args)
    path = "/api/auth/health"
    digest = args.hash if args.hash is not None else (identity_hash(args.email) if args.email else None)
    if digest is not None:
        path += "?emailHash=" + urllib.parse.quote(digest)
    out(client.request("GET", path))


def cmd_challenge(args):
    client = Client(args)
    headers = {"Origin": args.origin} if args.origin else {}
    answers = []
    for _ in range(args.count):
        began = time.monotonic()
        if client.conn.sock is None:
            client.conn.connect()
        connected = time.monotonic()
        answers.append(client.request("POST", "/api/auth/challenge", headers=headers))
        seconds = time.monotonic() - began
        request_seconds = time.monotonic() - connected
    with open(args.out, "w") as f:
        json.dump(answers, f)
    last = answers[-1]
    nonce = last["body"].get("nonce", "") if isinstance(last["body"], dict) else ""
    out({"status": last["status"], "nonceLength": len(nonce),
         "nonceDecodedLength": len(base64.b64decode(nonce, validate=True)) if nonce else 0,
         "serverPublicKey": last["body"].get("serverPublicKey", "") if isinstance(last["body"], dict) else "",
         "seconds": seconds, "requestSeconds": request_seconds})


def registration_body(args, challenge, session_key):
    nonce = challenge["nonce"]
    public_pem = session_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    signed = nonce.encode()
    if args.variant == "sign-decoded-nonce":
        signed = base64.b64decode(nonce)
    elif args.variant == "bad-signature":
        signed = b"something else"
    if isinstance(session_key, ec.EllipticCurvePrivateKey):
        signature = session_key.sign(signed, ec.ECDSA(hashes.SHA256()))
    else:
        signature = session_key.sign(signed, padding.PKCS1v15(), hashes.SHA256())
    blob = bytearray(hybrid_encrypt(challenge["serverPublicKey"], args.token))
    if args.variant == "undecryptable":
        blob[-20] ^= 0x01
    body = {"nonce": nonce, "signedNonce": base64.b64encode(signature).decode(), "sessionPublicKey": public_pem,
            "encryptedIdToken": base64.b64encode(bytes(blob)).decode(), "tenantId": args.tenant,
            "clientId": args.client, "userEmail": args.email}
    if args.variant == "bad-nonce":
        body["nonce"] = base64.b64encode(os.urandom(32)).decode()
    elif args.variant == "not-base64":
        body["encryptedIdToken"] = "not base64!"
    elif args.variant == "missing-field":
        del body["userEmail"]
    elif args.variant == "wrong-type":
        body["tenantId"] = 5
    elif args.variant == "array-body":
        body = [body]
    return body


def cmd_register(args):
    client = Client(args)
    if args.variant == "p256":
        session_key = ec.generate_private_key(ec.SECP256R1())
    else:
        sizes = {"rsa-1024": 1024, "rsa-3072": 3072}
        session_key = rsa.generate_private_key(public_exponent=65537, key_size=sizes.get(args.variant, 2048))
    key_pem = session_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()).decode()
    sessions = []
    for _ in range(args.count):
        if args.challenge:
            with open(args.challenge) as f:
                challenge = json.load(f)[args.index]["body"]
        else:
            challenge = client.request("POST", "/api/auth/challenge")["body"]
        body = registration_body(args, challenge, session_key)
        first = client.request("POST", "/api/auth/register", body)
        result = {"register": first}
        if args.variant == "replay":
            result["second"] = client.request("POST", "/api/auth/register", body)
        if first["status"] == 200:
            sessions.append({"sessionId": first["body"]["sessionId"], "key": key_pem})
        out(result)
    if args.session_out:
        with open(args.session_out, "w") as f:
            json.dump(sessions, f)


def load_session(args):
    with open(args.session) as f:
        return json.load(f)[args.index]


def cmd_call(args):
    client = Client(args)
    headers = {}
    if args.auth is not None:
        headers["Authorization"] = args.auth
    elif args.session:
        session = load_session(args)
        headers["Authorization"] = "Bearer " + session_token(session["sessionId"], session["key"])
    if args.host is not None:
        headers["Host"] = args.host
    body = args.body.encode() if args.body is not None else None
    if args.body_file is not None:
        with open(args.body_file, "rb") as f:
            body = f.read()
    out(client.request(args.method, args.path, body=body, headers=headers))


def cmd_flood(args):
    statuses = {}
    lock = threading.Lock()

    def one():
        headers = {"Origin": args.origin} if args.origin else {}
        try:
            status = str(Client(args).request("POST", "/api/auth/challenge", headers=headers)["status"])
        except (OSError, http.client.HTTPException) as error:
            status = type(error).__name__
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=one) for _ in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out({"statuses": statuses})


def cmd_loops(args):
    statuses = {}
    answered = set()
    lock = threading.Lock()

    def loop(index):
        headers = {"Origin": args.origin} if args.origin else {}
        client = None
        while not os.path.exists(args.until):
            try:
                client = client or Client(args)
                status = str(client.request("POST", "/api/auth/challenge", headers=headers)["status"])
            except (OSError, http.client.HTTPException) as error:
                status = type(error).__name__
                client = None
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                if index not in answered:
                    answered.add(index)
                    if len(answered) == args.count:
                        out({"running": True})

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out({"statuses": statuses})


def cmd_leaving(args):
    counts = {"sent": 0, "failed": 0}
    started = set()
    lock = threading.Lock()
    numbers = itertools.count(1)
    request = ("POST /api/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n"
               "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n")

    def loop(index):
        while not os.path.exists(args.until):
            with lock:
                k = next(numbers)
            site = f"attacker{k}.example" if args.variant == "sites" else "attacker.example"
            origin = f"https://r{k}.{site}"
            try:
                raw = socket.create_connection(("127.0.0.1", args.port), timeout=10)
                with context(args).wrap_socket(raw, server_hostname="127.0.0.1") as sock:
                    sock.sendall(request.format(port=args.port, origin=origin).encode())
                    time.sleep(0.05)
                outcome = "sent"
            except OSError:
                outcome = "failed"
            with lock:
                counts[outcome] += 1
                if index not in started:
                    started.add(index)
                    if len(started) == args.count:
                        out({"running": True})

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out(counts)


def cmd_refused(args):
    statuses = {}

    def count(status):
        statuses[str(status)] = statuses.get(str(status), 0) + 1

    if args.variant == "register":
        client = Client(args)
        body = json.dumps({"nonce": "never-issued", "signedNonce": "x", "sessionPublicKey": "x",
                           "encryptedIdToken": "x", "tenantId": "x", "clientId": "x", "userEmail": "x"}).encode()
        for _ in range(args.count):
            count(client.request("POST", "/api/auth/register", body, {"Content-Type": "text/plain"})["status"])
    else:
        for _ in range(args.count):
            raw = socket.create_connection(("127.0.0.1", args.port), timeout=30)
            with context(args).wrap_socket(raw, server_hostname="127.0.0.1") as sock:
                sock.sendall((f"GET /api/notifications HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                             .encode())
                head = b""
                while b"\r\n" not in head:
                    chunk = sock.recv(64)
                    if not chunk:
                        break
                    head += chunk
                count(int(head.split(b" ", 2)[1]) if head else 0)
    out({"statuses": statuses})


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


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
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def cmd_listen(args):
    token = args.token
    if token is None and args.session:
        session = load_session(args)
        token = session_token(session["sessionId"], session["key"])
    target = "/api/notifications"
    if token is not None:
        target += "?token=" + urllib.parse.quote(token, safe="")
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    sock = context(args).wrap_socket(raw, server_hostname="127.0.0.1")
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1]) if head else 0
    out({"upgrade": status})
    if status != 101:
        return
    expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                .digest()).decode()
    lines = head.decode("latin-1").split("\r\n")[1:]
    headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines if ":" in l}
    if headers.get("sec-websocket-accept") != expected:
        out({"error": "bad Sec-WebSocket-Accept"})
        return
    if args.send is not None:
        send_frame(sock, 1, args.send.encode())
        send_frame(sock, 9, b"are you there")
    while True:
        try:
            opcode, payload = read_frame(sock)
        except (EOFError, OSError) as error:
            out({"ended": str(error)})
            return
        if opcode == 1:
            out({"text": payload.decode()})
        elif opcode == 10:
            out({"pong": payload.decode()})
        elif opcode == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            out({"close": code})
            send_frame(sock, 8, payload[:2])
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--hash")
    parser.add_argument("--email")
    parser.add_argument("--out")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--token")
    parser.add_argument("--tenant")
    parser.add_argument("--client")
    parser.add_argument("--variant", default="ok")
    parser.add_argument("--challenge")
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--session-out")
    parser.add_argument("--session")
    parser.add_argument("--path")
    parser.add_argument("--auth")
    parser.add_argument("--host")
    parser.add_argument("--send")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--body")
    parser.add_argument("--body-file")
    parser.add_argument("--origin")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--until")
    args = parser.parse_args()
    {"health": cmd_health, "challenge": cmd_challenge, "register": cmd_register, "call": cmd_call,
     "flood": cmd_flood, "loops": cmd_loops, "leaving": cmd_leaving, "refused": cmd_refused,
     "listen": cmd_listen}[args.command](args)


if __name__ == "__main__":
    main()

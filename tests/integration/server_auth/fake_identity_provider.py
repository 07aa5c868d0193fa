#!/usr/bin/env python3
"""A stand-in for the identity platform's sign-in host, for tests.

Serves HTTPS on 127.0.0.1 (a free port) with a certificate from a test CA
that it makes at start-up, and publishes, for any tenant:
  GET /<tenant>/v2.0/.well-known/openid-configuration   discovery document
  GET /<tenant>/discovery/v2.0/keys                     key set ("kid-1")
A tenant whose name begins with "plain-http" is given an http:// key-set
address. For the tests it also answers:
  GET /_control/token?kind=..&tenant=..&aud=..&user=..  a token it signs
  GET /_control/stats                                   requests served
  GET /slow                                             answers after 10 s
Token kinds: valid, wrong-issuer, wrong-audience, expired, not-yet-valid,
hs256, unknown-kid, upn-only, email-only.

Usage: fake_identity_provider.py <folder>. Writes the test CA and a
certificate for 127.0.0.1 that it signed (with its key) into <folder> and
prints one JSON line {"port", "authority", "caFile", "certFile", "keyFile"}
when it is ready. Other test servers on 127.0.0.1 may use that certificate.
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import test_ca  # noqa: E402


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_b64url(value):
    return b64url(value.to_bytes((value.bit_length() + 7) // 8, "big"))


class Provider:
    def __init__(self):
        self.published = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.unpublished = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.authority = None
        self.lock = threading.Lock()
        self.stats = {"discovery": 0, "keys": 0}

    def count(self, name):
        with self.lock:
            self.stats[name] += 1

    def jwks(self):
        numbers = self.published.public_key().public_numbers()
        return {"keys": [{"kty": "RSA", "use": "sig", "kid": "kid-1", "n": uint_b64url(numbers.n),
                          "e": uint_b64url(numbers.e)}]}

    def token(self, kind, tenant, aud, user):
        now = int(time.time())
        claims = {"iss": self.authority + tenant + "/v2.0", "aud": aud, "iat": now, "nbf": now - 60,
                  "exp": now + 3600, "preferred_username": user, "tid": tenant}
        header = {"typ": "JWT", "alg": "RS256", "kid": "kid-1"}
        key = self.published
        if kind == "wrong-issuer":
            claims["iss"] = self.authority + "another-tenant.example/v2.0"
        elif kind == "wrong-audience":
            claims["aud"] = "11111111-2222-3333-4444-555555555555"
        elif kind == "expired":
            claims["exp"] = now - 120
            claims["nbf"] = now - 7200
        elif kind == "not-yet-valid":
            claims["nbf"] = now + 600
        elif kind == "unknown-kid":
            header["kid"] = "kid-unpublished"
            key = self.unpublished
        elif kind == "upn-only":
            claims["upn"] = claims.pop("preferred_username")
        elif kind == "email-only":
            claims["email"] = claims.pop("preferred_username")
        elif kind != "valid" and kind != "hs256":
            raise ValueError("unknown token kind " + kind)
        if kind == "hs256":
            header["alg"] = "HS256"
        signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
        if kind == "hs256":
            # Keyed with the published modulus: what an algorithm-confusion attack would use.
            secret = self.jwks()["keys"][0]["n"].encode()
            signature = hmac.new(secret, signing_input, hashlib.sha256).digest()
        else:
            signature = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
        return signing_input.decode() + "." + b64url(signature)


def make_handler(provider):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            parts = url.path.strip("/").split("/")
            if url.path == "/_control/token":
                token = provider.token(query.get("kind", "valid"), query["tenant"], query["aud"], query["user"])
                return self.answer(200, token, "text/plain")
            if url.path == "/_control/stats":
                with provider.lock:
                    return self.answer(200, json.dumps(provider.stats))
            if url.path == "/slow":
                time.sleep(10)
                return self.answer(200, "{}")
            if len(parts) == 4 and parts[1:] == ["v2.0", ".well-known", "openid-configuration"]:
                provider.count("discovery")
                tenant = parts[0]
                keys = provider.authority + tenant + "/discovery/v2.0/keys"
                if tenant.startswith("plain-http"):
                    keys = "http" + keys[len("https"):]
                return self.answer(200, json.dumps({"issuer": provider.authority + tenant + "/v2.0",
                                                    "jwks_uri": keys, "id_token_signing_alg_values_supported":
                                                    ["RS256"]}))
            if len(parts) == 4 and parts[1:] == ["discovery", "v2.0", "keys"]:
                provider.count("keys")
                return self.answer(200, json.dumps(provider.jwks()))
            return self.answer(404, json.dumps({"error": "not found"}))

    return Handler


def main():
    folder = sys.argv[1]
    ca_file, cert_file, key_file = test_ca.make_certificates(folder, "Fake identity provider test CA", "idp-")
    provider = Provider()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(provider))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    provider.authority = "https://127.0.0.1:%d/" % port
    print(json.dumps({"port": port, "authority": provider.authority, "caFile": ca_file, "certFile": cert_file,
                      "keyFile": key_file}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

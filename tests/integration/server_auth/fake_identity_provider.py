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
A tenant whose name begins with "hang" gets its discovery document only
after 120 s.
Token kinds: valid, wrong-issuer, wrong-audience, expired, not-yet-valid,
hs256, unknown-kid, upn-only, email-only.

As the sign-in broker's identity platform:
  GET  /<tenant>/oauth2/v2.0/authorize   answers 302 to the redirect URI with
       "code" and "state"; a login hint beginning with "deny" gets
       "error=access_denied", one beginning with "wrong-state" a changed state,
       one beginning with "page" a page with a link to the redirect instead
  POST /<tenant>/oauth2/v2.0/token       the authorization_code grant (the
       code once, with its redirect URI and the S256 verifier) and the
       refresh_token grant; anything else answers "invalid_grant"
  GET  /_control/revoke?token=..         refuses that refresh token from now on
  GET  /_control/requests                the token requests' forms, in order
Users sign in as "<login hint or user@example.test>"; uid and utid are fixed.
A user whose name begins with "deep-id-token" or "deep-client-info" gets that
piece of the token answer with a member nested 300,000 arrays deep (an answer
of some 800 KB).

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
        self.stats = {"discovery": 0, "keys": 0, "authorize": 0, "token": 0}
        self.codes = {}
        self.refresh_tokens = {}
        self.token_requests = []
        self.serial = 0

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


UID = "00000000-0000-0000-66f3-3332eca7ea81"
UTID = "9188040d-6c67-4c5b-b112-36a304b66dad"


DEEP = 300000


def with_deep_member(document):
    """The JSON text of an object with one more member, nested DEEP arrays deep
    (written by hand: json.dumps recurses once per level)."""
    return document[:-1] + ', "x": ' + "[" * DEEP + "]" * DEEP + "}"


def sign_in_tokens(provider, client_id, user, scope):
    now = int(time.time())
    with provider.lock:
        provider.serial += 1
        serial = provider.serial
    claims = {"iss": provider.authority + UTID + "/v2.0", "aud": client_id, "iat": now, "nbf": now - 60,
              "exp": now + 3600, "preferred_username": user, "name": "Test " + user.split("@")[0],
              "oid": UID, "sub": "subject-" + user, "tid": UTID}
    header = {"typ": "JWT", "alg": "RS256", "kid": "kid-1"}
    payload = json.dumps(claims)
    if user.startswith("deep-id-token"):
        payload = with_deep_member(payload)
    signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(payload.encode())).encode()
    id_token = signing_input.decode() + "." + b64url(
        provider.published.sign(signing_input, padding.PKCS1v15(), hashes.SHA256()))
    refresh = "rt-%d-%s" % (serial, base64.urlsafe_b64encode(os.urandom(12)).decode())
    with provider.lock:
        provider.refresh_tokens[refresh] = {"client_id": client_id, "user": user}
    client_info = json.dumps({"uid": UID, "utid": UTID})
    if user.startswith("deep-client-info"):
        client_info = with_deep_member(client_info)
    return {"token_type": "Bearer", "scope": scope, "expires_in": 3599, "ext_expires_in": 3599,
            "access_token": "at-%d" % serial, "refresh_token": refresh, "id_token": id_token,
            "client_info": b64url(client_info.encode())}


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
            if url.path == "/_control/revoke":
                with provider.lock:
                    provider.refresh_tokens.pop(query.get("token", ""), None)
                return self.answer(200, "{}")
            if url.path == "/_control/requests":
                with provider.lock:
                    return self.answer(200, json.dumps(provider.token_requests))
            if len(parts) == 4 and parts[1:] == ["oauth2", "v2.0", "authorize"]:
                provider.count("authorize")
                return self.authorize(query)
            if url.path == "/slow":
                time.sleep(10)
                return self.answer(200, "{}")
            if len(parts) == 4 and parts[1:] == ["v2.0", ".well-known", "openid-configuration"]:
                provider.count("discovery")
                tenant = parts[0]
                if tenant.startswith("hang"):
                    time.sleep(120)  # a discovery that never answers in time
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

        def authorize(self, query):
            redirect = query.get("redirect_uri", "")
            state = query.get("state", "")
            hint = query.get("login_hint", "")
            if hint.startswith("deny"):
                items = {"error": "access_denied", "state": state}
            else:
                code = base64.urlsafe_b64encode(os.urandom(18)).decode()
                with provider.lock:
                    provider.codes[code] = {"client_id": query.get("client_id"), "redirect_uri": redirect,
                                            "challenge": query.get("code_challenge"),
                                            "method": query.get("code_challenge_method"),
                                            "user": hint or "user@example.test", "scope": query.get("scope", "")}
                items = {"code": code, "state": ("x" + state) if hint.startswith("wrong-state") else state}
            target = redirect + "?" + urllib.parse.urlencode(items)
            if hint.startswith("page"):
                link = target.replace("&", "&amp;").replace('"', "&quot;")
                return self.answer(200, '<!doctype html><title>Sign in</title><a id="go" href="%s">Continue</a>' % link,
                                   "text/html")
            self.send_response(302)
            self.send_header("Location", redirect + "?" + urllib.parse.urlencode(items))
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            parts = url.path.strip("/").split("/")
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode()
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            if len(parts) != 4 or parts[1:] != ["oauth2", "v2.0", "token"]:
                return self.answer(404, json.dumps({"error": "not found"}))
            provider.count("token")
            with provider.lock:
                provider.token_requests.append({"tenant": parts[0], "form": form,
                                                "contentType": self.headers.get("Content-Type", "")})
            refused = {"error": "invalid_grant", "error_description": "AADSTS70000: The grant is not valid."}
            grant = form.get("grant_type")
            if grant == "authorization_code":
                with provider.lock:
                    issued = provider.codes.pop(form.get("code", ""), None)
                if issued is None or issued["redirect_uri"] != form.get("redirect_uri") or \
                        issued["client_id"] != form.get("client_id") or issued["method"] != "S256":
                    return self.answer(400, json.dumps(refused))
                verifier = form.get("code_verifier", "")
                if b64url(hashlib.sha256(verifier.encode()).digest()) != issued["challenge"]:
                    return self.answer(400, json.dumps(refused))
                return self.answer(200, json.dumps(sign_in_tokens(provider, issued["client_id"], issued["user"],
                                                                  form.get("scope", ""))))
            if grant == "refresh_token":
                with provider.lock:
                    known = provider.refresh_tokens.get(form.get("refresh_token", ""))
                if known is None or known["client_id"] != form.get("client_id"):
                    return self.answer(400, json.dumps(refused))
                return self.answer(200, json.dumps(sign_in_tokens(provider, known["client_id"], known["user"],
                                                                  form.get("scope", ""))))
            return self.answer(400, json.dumps({"error": "unsupported_grant_type"}))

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

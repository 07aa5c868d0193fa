#!/usr/bin/env python3
"""Test vectors for the server's cryptography, made with python3-cryptography.

Usage: crypto_vectors.py <public key PEM file> <private key PEM file> <token tag>

The two files hold a key pair made by the code under test. Prints one JSON
object: what this implementation finds in that pair, hybrid blobs encrypted
for its public key, and session tokens and signatures made with keys of its own.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OAEP_SHA256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
OAEP_SHA1 = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def hybrid(public_key, plaintext: bytes, aes_key: bytes = None, oaep=OAEP_SHA256) -> bytearray:
    aes_key = aes_key if aes_key is not None else os.urandom(32)
    nonce = os.urandom(12)
    # AES-GCM needs a key of a valid size; a 16-byte key still makes a blob.
    sealed = AESGCM(aes_key).encrypt(nonce, plaintext, None)  # ciphertext || tag
    return bytearray(public_key.encrypt(aes_key, oaep) + nonce + sealed)


def check_our_pair(public_pem: bytes, private_pem: bytes) -> dict:
    public_key = serialization.load_pem_public_key(public_pem)
    private_key = serialization.load_pem_private_key(private_pem, password=None)
    spki = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    pkcs8 = private_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())
    our_spki = base64.b64decode(b"".join(public_pem.splitlines()[1:-1]))
    our_pkcs8 = base64.b64decode(b"".join(private_pem.splitlines()[1:-1]))
    return {
        "bits": public_key.key_size,
        "exponent": public_key.public_numbers().e,
        "publicMatchesPrivate": private_key.public_key().public_numbers() == public_key.public_numbers(),
        "spkiIsCanonical": spki == our_spki,
        "pkcs8IsCanonical": pkcs8 == our_pkcs8,
    }


def hybrid_cases(public_key) -> list:
    cases = []

    def add(name, blob, expect, plaintext=None):
        cases.append({"name": name, "blob": b64(bytes(blob)), "expect": expect, "plaintext": plaintext})

    token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl"
    add("token", hybrid(public_key, token.encode()), "ok", token)
    add("unicode", hybrid(public_key, "Grüße ✓ 𝄞".encode()), "ok", "Grüße ✓ 𝄞")
    one = hybrid(public_key, b"x")
    assert len(one) == 285
    add("oneCiphertextByte", one, "ok", "x")
    add("tooShort", one[:284], "invalidPayload(\"hybridCipher too short\")")
    add("aesKey16", hybrid(public_key, b"hello", aes_key=os.urandom(16)), "invalidPayload(\"AES key size 16 != 32\")")
    add("oaepSha1", hybrid(public_key, b"hello", oaep=OAEP_SHA1), "decryptionFailed")
    flipped = hybrid(public_key, b"hello world")
    flipped[268] ^= 0x01
    add("changedCiphertext", flipped, "aes")
    flipped = hybrid(public_key, b"hello world")
    flipped[-1] ^= 0x80
    add("changedTag", flipped, "aes")
    flipped = hybrid(public_key, b"hello world")
    flipped[10] ^= 0x01
    add("changedWrappedKey", flipped, "decryptionFailed")
    add("notUtf8", hybrid(public_key, b"\xff\xfe\x00a"), "decryptionFailed(\"plaintext is not UTF-8\")")
    return cases


def session_tokens(tag: bytes) -> dict:
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    public = key.public_key()
    spki_pem = public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    pkcs1_pem = public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    spki_der = public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    session_id = os.urandom(16).hex()

    def sign(data: bytes, signer=key) -> bytes:
        return signer.sign(data, padding.PKCS1v15(), hashes.SHA256())

    def token(payload: bytes, signature: bytes, sid=session_id) -> str:
        return f"{sid}.{b64(payload)}.{b64(signature)}"

    # A payload whose signature needs "+" or "/", so that its URL-safe form differs.
    for n in range(1000):
        payload = tag + b'{"ts":1700000000,"n":%d}' % n
        if set(b64(sign(payload))) & set("+/"):
            break
    good = token(payload, sign(payload))
    sid, p, s = good.split(".")
    untagged = b'{"ts":1700000000}'
    lower_tag = tag.lower() + b"x"
    tokens = [
        ("valid", good, True, True),
        ("tagOnlyPayload", token(tag, sign(tag)), True, True),
        ("urlSafeAlphabet", f"{sid}.{base64.urlsafe_b64encode(payload).decode()}."
                            f"{base64.urlsafe_b64encode(sign(payload)).decode()}", False, False),
        ("unpadded", f"{sid}.{p}.{s.rstrip('=')}", False, False),
        ("whiteSpaceInBase64", f"{sid}.{p[:8]} {p[8:]}.{s}", False, False),
        ("oneDot", f"{sid}.{p}", False, False),
        ("threeDots", good + ".x", False, False),
        ("emptySessionId", token(payload, sign(payload), sid=""), False, True),
        ("unknownSession", token(payload, sign(payload), sid="0" * 32), False, True),
        ("missingTag", token(untagged, sign(untagged)), False, True),
        ("tagOtherCase", token(lower_tag, sign(lower_tag)), False, True),
        ("payloadNotUtf8", token(tag + b"\xff", sign(tag + b"\xff")), False, True),
        ("otherKey", token(payload, sign(payload, other)), False, True),
        ("changedPayload", token(payload + b"!", sign(payload)), False, True),
        ("signatureOfDigest", token(payload, sign(hashlib.sha256(payload).digest())), False, True),
    ]
    nonce = b64(os.urandom(32))
    return {
        "sessionId": session_id,
        "publicKeyForms": {
            "spkiPem": spki_pem.decode(),
            "pkcs1Pem": pkcs1_pem.decode(),
            "bareBase64": b64(spki_der),
            "crlfAndSpaces": spki_pem.decode().replace("\n", "\r\n").replace("M", " M", 3),
        },
        # The PEM writer under test must give the same text without the final line feed.
        "spkiDer": b64(spki_der),
        # "lookup": whether the session lookup is expected to be asked.
        "tokens": [{"name": n, "token": t, "valid": v, "lookup": l} for n, t, v, l in tokens],
        "nonce": nonce,
        "signedNonceText": b64(sign(nonce.encode())),
        "signedNonceBytes": b64(sign(base64.b64decode(nonce))),
    }


def foreign_private_keys() -> dict:
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    forms = {
        "pkcs8Pem": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()).decode(),
        "pkcs1Pem": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()).decode(),
    }
    return {"forms": forms, "blob": b64(bytes(hybrid(key.public_key(), b"for a foreign key"))),
            "plaintext": "for a foreign key"}


def main() -> None:
    public_pem = open(sys.argv[1], "rb").read()
    private_pem = open(sys.argv[2], "rb").read()
    tag = sys.argv[3].encode()
    public_key = serialization.load_pem_public_key(public_pem)
    print(json.dumps({
        "ourPair": check_our_pair(public_pem, private_pem),
        "hybrid": hybrid_cases(public_key),
        "session": session_tokens(tag),
        "foreignPrivateKey": foreign_private_keys(),
    }))


if __name__ == "__main__":
    main()

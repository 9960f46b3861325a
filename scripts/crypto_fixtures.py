#!/usr/bin/env python3
"""Writes the cross-check fixtures for sealed boxes and Web Push (aes128gcm) with Python's
`cryptography` package, an implementation independent of the one under test.

    python3 scripts/crypto_fixtures.py

writes seal/tests/data/seal_boxes.json and core/tests/data/push_aes128gcm.json. Every run draws
fresh keys; the committed files are one such run.
"""
import base64
import json
import os
import pathlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

ROOT = pathlib.Path(__file__).resolve().parent.parent


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def raw_x25519_public(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_x25519_private(key) -> bytes:
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def seal_case(plaintext: bytes, aad: bytes) -> dict:
    recipient = x25519.X25519PrivateKey.generate()
    ephemeral = x25519.X25519PrivateKey.generate()
    recipient_pub = raw_x25519_public(recipient)
    ephemeral_pub = raw_x25519_public(ephemeral)
    shared = ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(recipient_pub))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=ephemeral_pub + recipient_pub,
               info=b"wendle-seal-v1").derive(shared)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plaintext, aad)
    box = bytes([1]) + ephemeral_pub + nonce + sealed
    return {
        "recipient_private": b64u(raw_x25519_private(recipient)),
        "recipient_public": b64u(recipient_pub),
        "ephemeral_private": b64u(raw_x25519_private(ephemeral)),
        "nonce": b64u(nonce),
        "aad": b64u(aad),
        "plaintext": b64u(plaintext),
        "box": b64u(box),
    }


def p256_public(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def push_case(payload: bytes) -> dict:
    ua = ec.generate_private_key(ec.SECP256R1())
    sender = ec.generate_private_key(ec.SECP256R1())
    ua_public = p256_public(ua)
    sender_public = p256_public(sender)
    auth = os.urandom(16)
    salt = os.urandom(16)
    shared = sender.exchange(ec.ECDH(), ua.public_key())
    key_info = b"WebPush: info\x00" + ua_public + sender_public
    ikm = HKDF(algorithm=hashes.SHA256(), length=32, salt=auth, info=key_info).derive(shared)
    prk_hkdf = HKDF(algorithm=hashes.SHA256(), length=16, salt=salt,
                    info=b"Content-Encoding: aes128gcm\x00")
    cek = prk_hkdf.derive(ikm)
    nonce = HKDF(algorithm=hashes.SHA256(), length=12, salt=salt,
                 info=b"Content-Encoding: nonce\x00").derive(ikm)
    sealed = AESGCM(cek).encrypt(nonce, payload + b"\x02", None)
    body = salt + (4096).to_bytes(4, "big") + bytes([65]) + sender_public + sealed
    sender_scalar = sender.private_numbers().private_value.to_bytes(32, "big")
    ua_scalar = ua.private_numbers().private_value.to_bytes(32, "big")
    return {
        "payload": b64u(payload),
        "p256dh": b64u(ua_public),
        "ua_private": b64u(ua_scalar),
        "auth": b64u(auth),
        "sender_private": b64u(sender_scalar),
        "salt": b64u(salt),
        "body": b64u(body),
    }


def main() -> None:
    seal_cases = [
        seal_case(b'{"code":"4/0AX4XfWh","verifier":"k"}', b"google:exchange"),
        seal_case(b"", b"github:answer"),
        seal_case(os.urandom(1000), b""),
    ]
    push_cases = [
        push_case(b'{"title":"A petition waits","body":"Mayor asks to send an email"}'),
        push_case(b""),
        push_case(os.urandom(3000)),
    ]
    out = ROOT / "seal/tests/data/seal_boxes.json"
    out.write_text(json.dumps(seal_cases, indent=2) + "\n")
    out = ROOT / "core/tests/data/push_aes128gcm.json"
    out.write_text(json.dumps(push_cases, indent=2) + "\n")


if __name__ == "__main__":
    main()

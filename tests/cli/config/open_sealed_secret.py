#!/usr/bin/env python3
"""Opens one sealed secret of a zelk home from the file format alone.

Usage: open_sealed_secret.py HOME REFERENCE

The key is the SHA-256 of the whole text of keys/local-config-secret; the
payload keys/REFERENCE.json holds AES-256-GCM nonce, ciphertext and tag in
unpadded URL-safe base64. The reference is recomputed from nonce and
ciphertext and must match both the file name and the payload's "ref".
Writes the plaintext bytes to standard output.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def unpadded(text):
    if "=" in text:
        sys.exit("padded base64: " + text)
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    home, reference = sys.argv[1], sys.argv[2]
    with open(f"{home}/keys/local-config-secret", "rb") as f:
        key_text = f.read()
    with open(f"{home}/keys/{reference}.json", encoding="utf-8") as f:
        payload = json.load(f)
    if payload["alg"] != "aes-256-gcm":
        sys.exit("unexpected alg " + payload["alg"])
    nonce = unpadded(payload["iv"])
    ciphertext = unpadded(payload["ciphertext"])
    tag = unpadded(payload["auth_tag"])
    name = reference[: -len("_") - 24]
    recomputed = name + "_" + hashlib.sha256(nonce + ciphertext).hexdigest()[:24]
    if recomputed != reference or payload["ref"] != reference:
        sys.exit(f"reference mismatch: {recomputed} {reference} {payload['ref']}")
    plain = AESGCM(hashlib.sha256(key_text).digest()).decrypt(nonce, ciphertext + tag, None)
    sys.stdout.buffer.write(plain)


main()

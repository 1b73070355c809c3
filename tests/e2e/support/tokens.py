"""The platform's Ed25519 key and the tokens it signs (binding tickets, grants).

A token is base64url(payload) "." base64url(signature over the payload bytes),
both without padding."""
import base64
import hashlib
import json
import pathlib
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def spki_sha256(public_key) -> str:
    """Standard Base64 (padded) of the SHA-256 of a public key's DER SPKI."""
    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


class PlatformKey:
    def __init__(self, directory):
        self.private_key = ed25519.Ed25519PrivateKey.generate()
        self.public_pem = self.private_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.public_path = pathlib.Path(directory) / "platform-ed25519.pub.pem"
        self.public_path.write_bytes(self.public_pem)

    def sign_payload_bytes(self, payload: bytes) -> str:
        return b64url(payload) + "." + b64url(self.private_key.sign(payload))

    def sign(self, claims: dict) -> str:
        return self.sign_payload_bytes(
            json.dumps(claims, separators=(",", ":")).encode("utf-8"))

    def binding_ticket(self, identity: dict, binding_id="bnd_test_0001", ttl=300, **extra):
        """A ticket for the device whose identity route answer is `identity`."""
        claims = {
            "purpose": "device-binding",
            "bindingId": binding_id,
            "deviceId": identity["deviceId"],
            "printerId": identity["printerId"],
            "deviceSpkiSha256": identity["spkiSha256"],
            "deviceTlsSpkiSha256": identity["tlsSpkiSha256"],
            "expiresAt": int(time.time()) + ttl,
        }
        claims.update(extra)
        return self.sign(claims)

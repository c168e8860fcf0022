"""The registration key pair and the opening of a registration envelope {"d", "k", "i", "s"}: the AES key comes
out of "k" by RSA-OAEP (SHA-256, MGF1-SHA-256); "d" is AES-256-GCM ciphertext sent without its tag, so it is
decrypted as GCM does, with AES-256-CTR from the counter block nonce || 00000002; the SHA-256 hex of the plaintext
must equal "s"."""
import base64
import binascii
import hashlib
import json
import os
import threading


class EnvelopeError(Exception):
    """Why an envelope cannot be opened."""


class RegistrationKey:
    def __init__(self, path=None):
        """A new key, or the one kept at path (made and kept there when it is missing), read or made when it is
        first asked for: the cryptography library takes a good part of a fake's start-up to load, and most tests
        never register."""
        self._path = path
        self._private = None
        self._pem = None
        self._lock = threading.Lock()

    @property
    def pem(self):
        return self._loaded()[1]

    def _loaded(self):
        with self._lock:
            if self._private is None:
                self._private, self._pem = _read_or_make(self._path)
            return self._private, self._pem

    def open(self, envelope):
        """The plaintext payload of an envelope (a parsed JSON value), or EnvelopeError."""
        if not isinstance(envelope, dict):
            raise EnvelopeError("envelope is not a JSON object")
        fields = {}
        for name in ("d", "k", "i", "s"):
            if not isinstance(envelope.get(name), str):
                raise EnvelopeError(f'"{name}" missing or not a string')
        for name in ("d", "k", "i"):
            try:
                fields[name] = base64.b64decode(envelope[name], validate=True)
            except (binascii.Error, ValueError) as error:
                raise EnvelopeError(f'"{name}" is not standard base64: {error}')
        if len(fields["i"]) != 12:
            raise EnvelopeError(f'"i" holds {len(fields["i"])} bytes, not a 12-byte nonce')
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        private, _ = self._loaded()
        try:
            key = private.decrypt(fields["k"], padding.OAEP(
                mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
        except ValueError as error:
            raise EnvelopeError(f'"k" does not unwrap with RSA-OAEP SHA-256: {error or "decryption failed"}')
        if len(key) != 32:
            raise EnvelopeError(f'"k" unwraps to {len(key)} bytes, not an AES-256 key')
        counter = fields["i"] + b"\x00\x00\x00\x02"
        decryptor = Cipher(algorithms.AES(key), modes.CTR(counter)).decryptor()
        plaintext = decryptor.update(fields["d"]) + decryptor.finalize()
        digest = hashlib.sha256(plaintext).hexdigest()
        if envelope["s"] != digest:
            raise EnvelopeError(f'"s" does not match the SHA-256 of the opened payload ({digest})')
        try:
            return json.loads(plaintext.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise EnvelopeError(f"payload opened but is not JSON: {error}")


def _read_or_make(path):
    """The key kept at path, or a new one (kept there when a path is given), and its public half as PEM."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    private = None
    if path and os.path.exists(path):
        try:
            with open(path, "rb") as source:
                private = serialization.load_pem_private_key(source.read(), password=None)
        except (OSError, ValueError):
            private = None
    if not isinstance(private, rsa.RSAPrivateKey) or private.key_size != 2048:
        private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        if path:
            tmp = f"{path}.{os.getpid()}.tmp"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(tmp, "wb") as out:
                out.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
            os.replace(tmp, path)
    pem = private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")
    return private, pem

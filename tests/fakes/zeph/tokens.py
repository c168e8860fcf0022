"""The backend's JWTs: HS256 under a key of this process, with the claims sub, typ ("access" or "refresh"), iat,
exp and jti (a counter). The registry remembers what a test expired or killed and which refresh tokens were used."""
import base64
import hashlib
import hmac
import json
import os
import threading
import time


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _load_or_make_key(path):
    """A new signing key, or the one kept at path (made and kept there, private to its owner, when missing)."""
    if path:
        try:
            with open(path, "rb") as source:
                key = source.read()
            if len(key) == 32:
                return key
        except OSError:
            pass
    key = os.urandom(32)
    if path:
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as out:
            out.write(key)
        os.replace(tmp, path)
    return key


class TokenError(Exception):
    """A refused token; the message is the text the backend puts in its error."""


class Tokens:
    def __init__(self, access_lifetime, refresh_lifetime, key_file=None):
        self._key = _load_or_make_key(key_file)
        self._lock = threading.Lock()
        self._next_jti = 0
        self.access_lifetime = access_lifetime
        self.refresh_lifetime = refresh_lifetime
        self._expired = set()        # jti of access tokens a test expired
        self._expired_upto = {}      # subject -> highest jti expired by expire_subject
        self._revoked = set()        # jti of refresh tokens killed or already rotated

    def reset(self, access_lifetime, refresh_lifetime):
        with self._lock:
            self.access_lifetime = access_lifetime
            self.refresh_lifetime = refresh_lifetime
            self._expired.clear()
            self._expired_upto.clear()
            self._revoked.clear()

    def _sign(self, claims):
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        body = _b64url(json.dumps(claims, separators=(",", ":")).encode())
        signature = hmac.new(self._key, f"{header}.{body}".encode(), hashlib.sha256).digest()
        return f"{header}.{body}.{_b64url(signature)}"

    def _make(self, subject, kind, lifetime):
        with self._lock:
            self._next_jti += 1
            jti = self._next_jti
        now = int(time.time())
        return self._sign({"sub": subject, "typ": kind, "iat": now, "exp": now + int(lifetime), "jti": jti})

    def issue(self, subject, access_lifetime=None, refresh_lifetime=None):
        access = self._make(subject, "access", self.access_lifetime if access_lifetime is None else access_lifetime)
        refresh = self._make(subject, "refresh",
                             self.refresh_lifetime if refresh_lifetime is None else refresh_lifetime)
        return access, refresh

    def claims(self, token):
        """The claims of a token signed here, whatever its state; TokenError when it is not one."""
        pieces = token.split(".")
        if len(pieces) != 3:
            raise TokenError("Not enough segments")
        expected = hmac.new(self._key, f"{pieces[0]}.{pieces[1]}".encode(), hashlib.sha256).digest()
        try:
            signature = _b64url_decode(pieces[2])
            claims = json.loads(_b64url_decode(pieces[1]))
        except (ValueError, UnicodeDecodeError):
            raise TokenError("Error decoding signature")
        if not hmac.compare_digest(signature, expected) or not isinstance(claims, dict):
            raise TokenError("Signature verification failed")
        return claims

    def check_access(self, token):
        claims = self.claims(token)
        if claims.get("typ") != "access":
            raise TokenError("Invalid token type")
        with self._lock:
            expired = (claims["jti"] in self._expired
                       or claims["jti"] <= self._expired_upto.get(claims["sub"], 0))
        if expired or claims["exp"] <= time.time():
            raise TokenError("Signature has expired")
        return claims

    def rotate(self, refresh_token):
        """A new pair for a live refresh token, which is used up by it."""
        claims = self.claims(refresh_token)
        if claims.get("typ") != "refresh":
            raise TokenError("Invalid token type")
        if claims["exp"] <= time.time():
            raise TokenError("Signature has expired")
        with self._lock:
            if claims["jti"] in self._revoked:
                raise TokenError("Token has been revoked")
            self._revoked.add(claims["jti"])
        access, refresh = self.issue(claims["sub"])
        return claims["sub"], access, refresh

    def expire(self, token):
        with self._lock:
            self._expired.add(self.claims(token)["jti"])

    def expire_subject(self, subject):
        with self._lock:
            self._expired_upto[subject] = self._next_jti

    def kill(self, token):
        with self._lock:
            self._revoked.add(self.claims(token)["jti"])

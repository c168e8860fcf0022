"""The certificate the fake's HTTPS listeners present: the mail peers' one when it exists, else one made the same
way (self-signed, CN localhost, SAN localhost, 127.0.0.1 and ::1) and kept for later fakes, so tests trust a
single file."""
import datetime
import ipaddress
import os
import shutil
import ssl

# The cryptography library is loaded only where a pair is checked or made: a fake presenting the mail peers' pair
# never needs it, and loading it is a good part of its start-up.


def _still_valid(cert_path, key_path):
    from cryptography import x509

    try:
        with open(cert_path, "rb") as source:
            cert = x509.load_pem_x509_certificate(source.read())
        if not os.path.getsize(key_path):
            return False
    except (OSError, ValueError):
        return False
    # Newer releases of the library name the aware form differently; both are the same instant.
    ends = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return ends - datetime.datetime.now(datetime.timezone.utc) > datetime.timedelta(days=1)


def ensure_certificate(tls_dir):
    """The pair in tls_dir, made there first when it is missing or about to expire. Several fakes may start at once
    on one folder: each makes its pair in a folder of its own and renames it into place, so the certificate and
    key read always belong together."""
    cert_path = os.path.join(tls_dir, "cert.pem")
    key_path = os.path.join(tls_dir, "key.pem")
    if _still_valid(cert_path, key_path):
        return cert_path, key_path
    own = f"{tls_dir}.{os.getpid()}.tmp"
    os.makedirs(own, exist_ok=True)
    _make_pair(os.path.join(own, "cert.pem"), os.path.join(own, "key.pem"))
    if os.path.isdir(tls_dir) and not _still_valid(cert_path, key_path):
        shutil.rmtree(tls_dir, ignore_errors=True)
    try:
        os.rename(own, tls_dir)
    except OSError:
        # Another fake won the race: its pair is as good as ours.
        shutil.rmtree(own, ignore_errors=True)
    return cert_path, key_path


def _make_pair(cert_path, key_path):
    make_named_pair(cert_path, key_path, ["localhost"], ["127.0.0.1", "::1"])


def make_named_pair(cert_path, key_path, dns_names, ip_addresses=()):
    """A self-signed pair for the given names, for a server that stands in for hosts of other names (a feed
    host in a namespace of its own)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns_names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    with open(key_path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))
    with open(cert_path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))


def server_context(cert_path, key_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_path, key_path)
    # This server speaks HTTP/1.1 only; saying so keeps clients from trying h2.
    context.set_alpn_protocols(["http/1.1"])
    return context

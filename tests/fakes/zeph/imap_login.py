"""The server-side IMAP check: a real LOGIN against the mail server (STARTTLS first when the server offers it)."""
import imaplib
import ipaddress
import socket
import ssl


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def verify(target, email, password, cert_path):
    """(code, message) as the backend answers them: 200 logged in, 401 refused, 500 not reachable."""
    host, port, tls = target["host"], int(target["port"]), target.get("tls", "starttls")
    # Tests may only reach loopback; a host from the request that is not loopback is never dialled.
    if not _is_loopback(host):
        return 500, f"IMAP server {host} is not reachable from this backend"
    context = ssl.create_default_context(cafile=cert_path)
    try:
        if tls == "implicit":
            client = imaplib.IMAP4_SSL(host, port, ssl_context=context, timeout=10)
        else:
            client = imaplib.IMAP4(host, port, timeout=10)
            if tls == "starttls" and "STARTTLS" in client.capabilities:
                client.starttls(ssl_context=context)
    except (OSError, imaplib.IMAP4.error, ssl.SSLError, socket.timeout) as error:
        return 500, f"IMAP connection failed: {error}"
    try:
        client.login(email, password)
    except imaplib.IMAP4.error:
        return 401, "Authentication failed."
    except (OSError, ssl.SSLError) as error:
        return 500, f"IMAP connection failed: {error}"
    finally:
        try:
            client.logout()
        except Exception:
            pass
    return 200, "OK"

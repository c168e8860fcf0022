"""The outside world of the remote-image tests, run inside a private network namespace whose loopback carries public
documentation addresses beside the private ones the guard must refuse. One process plays:

- the image host and the logo host: HTTP on port 80 and HTTPS on 443 of every public (documentation) address;
- the trap: the same listeners answer nothing on any other address and journal the connection, so a refused
  target that still reached the network shows up;
- a DNS responder on 127.0.0.1:53 that answers each name from a script, turn by turn (public, then loopback);
- optionally a CONNECT proxy on 127.0.0.1 (also forwarding absolute-form plain-http requests).

Every request, trap hit, lookup and proxy request is a JSON line in <dir>/journal.jsonl; <dir>/ready.json holds the
proxy's port once everything listens."""
import argparse
import datetime
import hashlib
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

PUBLIC_NETS = [ipaddress.ip_network("203.0.113.0/24"), ipaddress.ip_network("2001:db8::/32")]
PNG = b"\x89PNG\r\n\x1a\n" + b"brimlet test image " * 8
LIMIT = 5_242_880


class Journal:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1)

    def write(self, **entry):
        entry["t"] = time.monotonic()
        with self.lock:
            self.out.write(json.dumps(entry) + "\n")


def plain_address(address):
    ip = ipaddress.ip_address(address.split("%")[0])
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip


def is_public(address):
    ip = plain_address(address)
    return any(ip in net for net in PUBLIC_NETS)


def make_certificate(folder, names):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    with open(key_path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))
    with open(cert_path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    context.set_alpn_protocols(["http/1.1"])
    return context


def big_image(index, size):
    """A distinct body per index, cheap to make."""
    seed = hashlib.sha256(str(index).encode()).digest()
    return PNG + (seed * (size // len(seed) + 1))[: size - len(PNG)]


class ImageHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def answer(self, status, body=b"", content_type=None, extra=()):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        server = self.server
        server.journal.write(kind="request", local=str(plain_address(self.connection.getsockname()[0])),
                             host=self.headers.get("Host", ""), path=path, query=url.query,
                             headers=[[k, v] for k, v in self.headers.items()])
        parts = path.strip("/").split("/")
        head = parts[0]
        if head == "png":
            self.answer(200, PNG, "IMAGE/PNG")
        elif head == "svg":
            self.answer(200, b"<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml")
        elif head == "html":
            self.answer(200, b"<html>not an image</html>", "text/html")
        elif head == "limit":
            self.answer(200, big_image("limit", LIMIT), "image/png")
        elif head == "over":
            # The length alone says it is too large: a client that reads on waits for a body that never comes.
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(LIMIT + 1))
            self.end_headers()
            self.wfile.flush()
            time.sleep(3)
            self.close_connection = True
        elif head == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", "8000")
            self.end_headers()
            self.wfile.write(PNG + b"p" * 3000)
            self.wfile.flush()
            self.close_connection = True
        elif head == "slow":
            time.sleep(0.3)
            self.answer(200, PNG, "image/png")
        elif head == "big":
            self.answer(200, big_image(parts[-1], 1 << 20), "image/png")
        elif head == "redirect":
            self.answer(302, extra=[("Location", query.get("to", [""])[0])])
        elif head == "chain":
            # /chain/<n>/<tag>: n more redirects, then the image.
            left = int(parts[1])
            if left > 0:
                self.answer(302, extra=[("Location", f"/chain/{left - 1}/{parts[2]}")])
            else:
                self.answer(200, PNG, "image/png")
        elif head == "logo":
            if self.headers.get("crauth") != server.logo_key:
                self.answer(403, b"no access", "text/plain")
            else:
                self.answer(200, PNG, "image/png", extra=[("ETag", '"logo-1"'), ("X-Extra", "dropped")])
        else:
            self.answer(404, b"none", "text/plain")

    do_HEAD = do_GET


class WebServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Every address of the namespace on one port (dual-stack): public addresses are served, any other is the trap."""
    daemon_threads = True
    allow_reuse_address = True
    address_family = socket.AF_INET6
    request_queue_size = 128

    def __init__(self, port, tls, journal, logo_key):
        self.tls = tls
        self.journal = journal
        self.logo_key = logo_key
        super().__init__(("::", port), ImageHandler, bind_and_activate=False)
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.server_bind()
        self.server_activate()

    def finish_request(self, request, client_address):
        local = request.getsockname()
        if not is_public(local[0]):
            self.journal.write(kind="trap", local=str(plain_address(local[0])), port=local[1])
            return
        if self.tls is not None:
            try:
                request.settimeout(10)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        try:
            ImageHandler(request, client_address, self)
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            pass

    def handle_error(self, request, client_address):
        pass


class Dns(threading.Thread):
    """Answers A and AAAA queries from the script: per name a list of turns (lists of addresses), served in order
    per query type, the last one repeated; an unknown name is NXDOMAIN."""

    def __init__(self, script, journal):
        super().__init__(daemon=True)
        self.script = script
        self.journal = journal
        self.turns = {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))

    def run(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            try:
                self.sock.sendto(self.reply(data), peer)
            except (IndexError, struct.error, ValueError):
                continue

    def reply(self, data):
        ident, flags = struct.unpack("!HH", data[:4])
        labels, at = [], 12
        while data[at]:
            labels.append(data[at + 1: at + 1 + data[at]].decode("ascii").lower())
            at += 1 + data[at]
        qtype, _ = struct.unpack("!HH", data[at + 1: at + 5])
        question = data[12: at + 5]
        name = ".".join(labels)
        self.journal.write(kind="dns", name=name, type=qtype)
        if name not in self.script:
            return struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question
        turns = self.script[name]
        served = self.turns.get((name, qtype), 0)
        self.turns[(name, qtype)] = served + 1
        addresses = turns[min(served, len(turns) - 1)]
        records = b""
        count = 0
        for text in addresses:
            ip = ipaddress.ip_address(text)
            if (qtype == 1 and ip.version == 4) or (qtype == 28 and ip.version == 6):
                records += struct.pack("!HHHIH", 0xC00C, qtype, 1, 0, len(ip.packed)) + ip.packed
                count += 1
        return struct.pack("!HHHHHH", ident, 0x8180, 1, count, 0, 0) + question + records


def pipe(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 20)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        self.server.journal.write(kind="proxy", method=method, target=target)
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            pipe(conn, upstream)
            upstream.close()
            return
        url = urlsplit(target)
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=5)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        headers = [line for line in lines[1:] if not line.lower().startswith(("connection:", "proxy-"))]
        origin_form = (url.path or "/") + (("?" + url.query) if url.query else "")
        request = f"{method} {origin_form} HTTP/1.1\r\n" + "\r\n".join(headers + ["Connection: close"]) + "\r\n\r\n"
        upstream.sendall(request.encode("latin-1") + rest)
        pipe(conn, upstream)
        upstream.close()


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, journal):
        self.journal = journal
        super().__init__(("127.0.0.1", 0), ProxyHandler)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--dns", required=True, help="JSON file: name -> list of turns of addresses")
    parser.add_argument("--names", required=True, help="comma-separated names the certificate carries")
    parser.add_argument("--logo-key", required=True)
    parser.add_argument("--proxy", action="store_true")
    args = parser.parse_args()
    print("image_host: a test fake of outside image hosts, for the tests only", flush=True)
    journal = Journal(os.path.join(args.dir, "journal.jsonl"))
    with open(args.dns) as source:
        script = {name.lower(): turns for name, turns in json.load(source).items()}
    tls = make_certificate(args.dir, args.names.split(","))
    servers = [WebServer(80, None, journal, args.logo_key), WebServer(443, tls, journal, args.logo_key)]
    ready = {"ca": os.path.join(args.dir, "cert.pem")}
    if args.proxy:
        proxy = ProxyServer(journal)
        servers.append(proxy)
        ready["proxy_port"] = proxy.server_address[1]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    Dns(script, journal).start()
    tmp = os.path.join(args.dir, "ready.json.tmp")
    with open(tmp, "w") as out:
        json.dump(ready, out)
    os.replace(tmp, os.path.join(args.dir, "ready.json"))
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.3)
    os._exit(0)


if __name__ == "__main__":
    main()

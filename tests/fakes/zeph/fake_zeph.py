#!/usr/bin/env python3
"""The fake Zeph backend: three loopback listeners (main HTTPS origin, a second HTTPS origin, plain http) on free
ports serving the same routes. Started by tests/support/fake_zeph.cpp; see README.md.

usage: fake_zeph.py --dir DIR --tls-dir TLSDIR [--shared-tls PEERSTLSDIR] [--key-file PEM] [--imap HOST:PORT]
                    [--access-lifetime S] [--refresh-lifetime S] [--token-key-file FILE]
                    [--ports MAIN,OTHER,PLAIN] [--pycache FOLDER]
Writes DIR/ports.json once every listener is up; ends on SIGTERM or when its parent process is gone.
--token-key-file keeps the key its tokens are signed with in FILE (made there when missing), so that tokens it
issued stay valid for a fake started again later (the local demo's second run, a backend back after an outage);
--ports listens on the ports an earlier run had, so that a program under test finds it again."""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer

# The fake runs from the source tree: it leaves no bytecode caches there. A test run names a folder of its build
# for them, since compiling these modules afresh is a good part of each of its hundreds of starts.
_cache = next((sys.argv[i + 1] for i, arg in enumerate(sys.argv[:-1]) if arg == "--pycache"), "")
if _cache:
    sys.pycache_prefix = _cache
sys.dont_write_bytecode = not _cache
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The suite's, Google's, the crash-report service's and the DAV fakes are mounted on the same listeners (their own folders, their own prefixes).
for _sibling in ("suite", "google", "sentry", "dav"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), _sibling))

from envelope import RegistrationKey  # noqa: E402
from handler import Handler  # noqa: E402
from state import State  # noqa: E402
from tls_setup import ensure_certificate, server_context  # noqa: E402
from tokens import Tokens  # noqa: E402


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, label, tls, state, port=0):
        self.label = label
        self.tls = tls
        self.state = state
        self.origins = {}
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client that never finishes it holds up
        # nobody else.
        if self.tls is not None:
            try:
                request.settimeout(10)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.tls is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError, socket.timeout)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--shared-tls", default="")
    parser.add_argument("--key-file", default="")
    parser.add_argument("--imap", default="")
    parser.add_argument("--access-lifetime", type=int, default=3600)
    parser.add_argument("--refresh-lifetime", type=int, default=30 * 24 * 3600)
    parser.add_argument("--token-key-file", default="")
    parser.add_argument("--ports", default="", help="MAIN,OTHER,PLAIN: listen there instead of on free ports")
    parser.add_argument("--state-file", default="",
                        help="keep the backend's and Google's data in this file between runs (the demo)")
    parser.add_argument("--pycache", default="", help="keep the compiled modules in this folder")
    args = parser.parse_args()
    # Whoever reads this fake's output learns first what it is.
    print("fake_zeph: a test fake of the backend, for the tests and the local demo only; not the real service",
          flush=True)

    parent = os.getppid()
    # The mail peers' pair is used as it stands (they present it too); this fake's own folder is kept up to date.
    shared = (os.path.join(args.shared_tls, "cert.pem"), os.path.join(args.shared_tls, "key.pem"))
    if args.shared_tls and all(os.path.exists(path) and os.path.getsize(path) for path in shared):
        cert_path, key_path = shared
    else:
        cert_path, key_path = ensure_certificate(args.tls_dir)
    context = server_context(cert_path, key_path)
    imap = None
    if args.imap:
        host, _, port = args.imap.rpartition(":")
        imap = {"host": host, "port": int(port), "tls": "starttls"}
    tokens = Tokens(args.access_lifetime, args.refresh_lifetime, key_file=args.token_key_file or None)
    state = State(tokens, RegistrationKey(args.key_file or None), imap, cert_path)
    state.default_lifetimes = (args.access_lifetime, args.refresh_lifetime)
    restored = bool(args.state_file) and state.load(args.state_file)

    wanted = [int(port) for port in args.ports.split(",")] if args.ports else [0, 0, 0]
    listeners = {"main": Listener("main", context, state, wanted[0]),
                 "other": Listener("other", context, state, wanted[1]),
                 "plain": Listener("plain", None, state, wanted[2])}
    origins = {name: f"{'http' if name == 'plain' else 'https'}://127.0.0.1:{server.server_address[1]}"
               for name, server in listeners.items()}
    for server in listeners.values():
        server.origins = origins
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    ports = {name: server.server_address[1] for name, server in listeners.items()}
    ports.update(pid=os.getpid(), ca=cert_path, restored=restored)
    tmp = os.path.join(args.dir, "ports.json.tmp")
    with open(tmp, "w") as out:
        json.dump(ports, out)
    os.replace(tmp, os.path.join(args.dir, "ports.json"))

    signal.signal(signal.SIGTERM, lambda *_: state.stopping.set())
    signal.signal(signal.SIGINT, lambda *_: state.stopping.set())
    while not state.stopping.wait(0.5):
        if os.getppid() != parent:
            break
    state.stopping.set()
    if args.state_file:
        state.save(args.state_file)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main()

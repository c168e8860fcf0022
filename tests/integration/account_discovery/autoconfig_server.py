#!/usr/bin/env python3
"""HTTPS server for discovery tests: answers GETs from a routes file, writes each request line to a log.

usage: autoconfig_server.py PORT CERT KEY ROUTES_JSON REQUEST_LOG
A route is {"status", "body", "location", "hang", "stream_bytes"}: "hang" holds the request open without an answer;
"stream_bytes" sends a 200 with that Content-Length, writes the bytes and then holds the connection open.
"""
import http.server
import json
import ssl
import sys
import threading
import time

port, cert, key, routes_path, log_path = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log_path, "a") as log:
            log.write(self.path + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("hang"):
            time.sleep(60)
            return
        if "stream_bytes" in route:
            total = route["stream_bytes"]
            self.send_response(200)
            self.send_header("Content-Length", str(total + 1000))
            self.end_headers()
            self.wfile.write(b"x" * total)
            self.wfile.flush()
            time.sleep(60)
            return
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()

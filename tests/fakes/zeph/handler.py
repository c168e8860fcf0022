"""One connection of any listener: reads each request (journalled, body streamed), picks a scripted answer or the
backend route, and writes the answer, slowly or never when the script says so."""
import base64
import select
import socket
import ssl
import time
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

import control
import graphql
import mail_services
import routes
from body import KEEP, BodyCut, BodySink, BodyError, read_body
from responses import Response, json_response

CONNECTION_ERRORS = (ConnectionError, ssl.SSLError, TimeoutError, OSError)


class Context:
    """What a route sees of one request."""

    def __init__(self, handler, entry, path, query, body):
        self.state = handler.server.state
        self.entry = entry
        self.method = handler.command
        self.path = path
        self.query = query
        self.body = body
        self.headers = handler.headers
        self.client_ip = handler.client_address[0]
        self.origins = handler.server.origins
        self.origin = handler.server.label
        self.graphql = None
        self.whole_parts = None
        # The request is carried out after its client closed the connection (it was held, the sender died meanwhile).
        self.sender_gone = False

    def header(self, name):
        return self.headers.get(name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "zeph-fake"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET
    # The DAV methods, so that DAV clients meet the same scriptable routes.
    do_PROPFIND = do_REPORT = do_PROPPATCH = do_MOVE = do_MKCALENDAR = do_MKCOL = do_GET

    def _serve(self):
        try:
            url = urlsplit(self.path)
            if url.path.startswith("/__fake/"):
                self._serve_control(url)
                return
            self._serve_journalled(url)
        except CONNECTION_ERRORS:
            self.close_connection = True

    def _serve_control(self, url):
        # Control calls are kept whole up to 64 MiB: a script may carry a compressed body of a few megabytes.
        sink = BodySink(None, hashing=False, keep=64 << 20)
        read_body(self.rfile, self.headers, sink)
        try:
            response = control.handle(self.server.state, self.command, url.path, url.query, bytes(sink.kept))
        except Exception as error:  # a control call that fails must say why, not hang the test
            traceback.print_exc()
            response = json_response(500, {"error": f"{type(error).__name__}: {error}"})
        self._write(response, {})

    def _serve_journalled(self, url):
        state = self.server.state
        entry = {
            "origin": self.server.label, "method": self.command, "path": url.path, "query": url.query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": "", "body_size": 0, "body_sha256": "", "operation": "", "variables": None,
            "parts": None, "payload": None, "issued": None, "error": "", "status": 0, "ended": None,
            "client_port": self.client_address[1], "cut": False,
        }
        state.begin(entry)
        try:
            self._answer(entry, url)
        except CONNECTION_ERRORS:
            self.close_connection = True
        except Exception as error:
            traceback.print_exc()
            entry["error"] = f"fake failed: {type(error).__name__}: {error}"
            self.close_connection = True
        finally:
            state.end(entry)

    def _answer(self, entry, url):
        state = self.server.state
        match = {"method": self.command, "path": url.path, "origin": self.server.label, "operation_names": ()}
        answer = None
        graphql_post = url.path == "/graphql" and self.command == "POST"
        # A GraphQL operation is known only from the body; every other script is chosen before it is read, so a
        # hang can leave an upload unread.
        if not graphql_post:
            answer = state.scripted_answer(match)
            if answer is not None and answer.get("hang") and not answer.get("apply"):
                self._hang(entry)
                return
        with state.lock:
            hashing = state.settings["hash_uploads"]
        # The schedule-send service keeps the messages it is sent, the shared-contacts service the contacts, and
        # the DAV side whole resources (a calendar of thousands of events is written as one).
        sink = BodySink(self.headers.get("Content-Type"), hashing,
                        whole_parts=url.path.startswith(("/schedule/", "/shared/")),
                        keep=(64 << 20) if url.path.startswith("/dav/") else KEEP)
        pause, cut = mail_services.upload_read_limits(state, url.path)
        try:
            read_body(self.rfile, self.headers, sink, pause_per_mib=pause, cut_after=cut)
        except BodyCut as cut_short:
            # The fake stops reading mid-body and closes the connection without an answer.
            entry["error"] = str(cut_short)
            self._record_body(entry, sink)
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        except BodyError as error:
            entry["error"] = str(error)
            self._record_body(entry, sink)
            self.close_connection = True
            self._write(json_response(400, {"code": 400, "message": str(error)}), entry)
            return
        finally:
            # Also what arrived of a body cut short (an upload the client cancelled).
            self._record_body(entry, sink)
        body = bytes(sink.kept)
        context = Context(self, entry, url.path, url.query, body)
        context.whole_parts = sink.whole_parts()
        if graphql_post:
            context.graphql = graphql.parse(body)
            entry["operation"] = context.graphql.operation
            entry["variables"] = context.graphql.variables
            match["operation_names"] = context.graphql.names
            answer = state.scripted_answer(match)
        if answer is None:
            self._write(routes.route(context), entry)
            return
        if answer.get("other_first"):
            # Another client's edit lands just before this request is carried out.
            control.dav_other_edit(state, answer["other_first"])
        applied = None
        if answer.get("apply"):
            # The server carries the request out first: a write that landed whatever its client hears of it.
            applied = routes.route(context)
            entry["applied"] = applied.status
            if answer.get("only_if_done") and not 200 <= applied.status < 300:
                # The server refused the request: it answers the refusal, not the success it words otherwise.
                self._write(applied, entry)
                return
        if answer.get("hang"):
            # The server's answer never leaves (the client gone before it came).
            self._hang(entry)
            return
        if answer.get("drop"):
            # Before the work when not applied, after it when applied.
            self.close_connection = True
            self.connection.close()
            return
        if answer.get("delay_ms"):
            # Held before the work, or, applied, held after it: the answer of a write that landed comes late.
            time.sleep(answer["delay_ms"] / 1000)
            if applied is None:
                context.sender_gone = self._sender_gone()
        response = self._scripted(answer, context, applied)
        self._write(response, entry, answer)
        if answer.get("close_after_ms"):
            # A keep-alive limit of the server's: the idle connection is closed under the client.
            self.wfile.flush()
            time.sleep(answer["close_after_ms"] / 1000)
            self.close_connection = True

    @staticmethod
    def _record_body(entry, sink):
        entry["body"] = bytes(sink.kept).decode("utf-8", "replace")
        entry["body_size"] = sink.size
        entry["body_sha256"] = sink.sha256()
        parts = sink.parts()
        if parts is not None:
            entry["parts"] = parts["parts"]
            if "error" in parts and not entry["error"]:
                entry["error"] = "multipart: " + parts["error"]

    def _scripted(self, answer, context, applied=None):
        status = int(answer.get("status") or 0)
        redirect = answer.get("redirect")
        own_body = any(key in answer for key in ("body", "body_base64", "json", "body_size"))
        if status == 0 and not redirect and not own_body:
            # The route's own answer; when it already acted, the answer of that one time.
            return applied if applied is not None else routes.route(context)
        status = status or (302 if redirect else 200)
        if redirect:
            origins = self.server.origins
            for name in ("main", "other", "plain"):
                redirect = redirect.replace("{" + name + "}", origins[name])
        if "json" in answer:
            response = json_response(status, answer["json"])
        elif "body_base64" in answer:
            response = Response(status, base64.b64decode(answer["body_base64"]), content_type="text/plain; charset=utf-8")
        else:
            response = Response(status, answer.get("body") or "", content_type="text/plain; charset=utf-8")
        scripted = [tuple(pair) for pair in answer.get("headers", [])]
        if any(name.lower() == "content-type" for name, _ in scripted):
            # A scripted type replaces the default one; an empty one sends none at all (an untyped answer).
            response.headers = [(n, v) for n, v in response.headers if n.lower() != "content-type"]
            scripted = [(n, v) for n, v in scripted if n.lower() != "content-type" or v != ""]
        response.headers = scripted + response.headers
        if redirect:
            response.headers.append(("Location", redirect))
        response.filler = int(answer.get("body_size") or 0)
        response.tail = (answer.get("body_tail") or "").encode("utf-8")
        return response

    def _sender_gone(self):
        """Whether the client ended the connection while its request was held (a killed client's kernel does so): a
        client waiting for its answer sends nothing, so a connection with something to read has ended."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def _hang(self, entry):
        """Holds the request unanswered until the client goes away or the fake stops."""
        self.close_connection = True
        sock = self.connection
        while not self.server.state.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.25)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except CONNECTION_ERRORS:
                    return

    def _write(self, response, entry, answer=None):
        answer = answer or {}
        status = response.status
        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        no_body = status in (204, 304) or 100 <= status < 200 or self.command == "HEAD"
        length = len(response.body) + response.filler + len(response.tail)
        chunked = bool(answer.get("chunked")) and not no_body
        lines = [f"HTTP/1.1 {status} {reason}", f"Server: {self.server_version}"]
        lines += [f"{name}: {value}" for name, value in response.headers]
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif not no_body:
            lines.append(f"Content-Length: {length}")
        if self.close_connection:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        entry["status"] = status
        trickle = int(answer.get("trickle_bytes") or 0)
        pause = int(answer.get("trickle_every_ms") or 0) / 1000
        truncate = answer.get("truncate_after")
        if truncate is not None and self.command == "HEAD":
            # A HEAD has no body to cut: its head is cut instead, the connection closed mid-header.
            self.close_connection = True
            entry["cut"] = True
            self._end(entry)
            self.wfile.write(head[:int(truncate)])
            self.wfile.flush()
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if truncate is not None and not no_body and not chunked:
            # The full length declared, a part of the body sent, the connection closed: an answer cut off.
            self.close_connection = True
            entry["cut"] = True
            self._end(entry)
            self.wfile.write(head + (response.body + response.tail)[:int(truncate)])
            self.wfile.flush()
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if no_body or (not trickle and not response.filler and not chunked):
            self._end(entry)
            self.wfile.write(head if no_body else head + response.body)
            return
        self.wfile.write(head)
        for piece, last in _pieces(response, trickle or (1 << 20)):
            if chunked:
                piece = b"%x\r\n" % len(piece) + piece + b"\r\n" + (b"0\r\n\r\n" if last else b"")
            if last:
                self._end(entry)
            self.wfile.write(piece)
            if trickle and pause and not last:
                time.sleep(pause)
        if chunked and length == 0:
            self._end(entry)
            self.wfile.write(b"0\r\n\r\n")

    def _end(self, entry):
        if "ended" in entry:  # control answers are not journalled
            self.server.state.end(entry)


def _pieces(response, size):
    """The body, filler and tail in pieces of at most `size` bytes, each with whether it is the last; the filler is
    never built whole."""
    def parts():
        body = response.body
        for start in range(0, len(body), size):
            yield body[start:start + size]
        block = b"x" * size
        left = response.filler
        while left > 0:
            count = min(size, left)
            left -= count
            yield block if count == size else block[:count]
        tail = response.tail
        for start in range(0, len(tail), size):
            yield tail[start:start + size]

    held = None
    for piece in parts():
        if held is not None:
            yield held, False
        held = piece
    if held is not None:
        yield held, True

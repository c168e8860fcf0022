"""Request bodies read as a stream: chunk by chunk from Content-Length or chunked framing into a sink that keeps
the first bytes, counts and hashes the rest, and splits multipart/form-data into parts on the fly, so a 1 GiB
upload costs a few megabytes."""
import hashlib
import re
import time

KEEP = 64 * 1024
CHUNK = 1 << 20


class BodyError(Exception):
    """A body whose framing is broken."""


class BodyCut(Exception):
    """The fake stopped reading a body on purpose (a server that closes an upload midway)."""


def read_body(rfile, headers, sink, pause_per_mib=0.0, cut_after=None):
    """Feeds the request body to sink.feed; returns when the body is complete. `pause_per_mib` sleeps that long
    after each MiB read (a slow reader); `cut_after` stops after that many bytes with BodyCut."""
    if "chunked" in headers.get("Transfer-Encoding", "").lower():
        _read_chunked(rfile, sink)
        return
    length = headers.get("Content-Length")
    if length is None:
        return
    try:
        remaining = int(length)
    except ValueError:
        raise BodyError(f"bad Content-Length {length!r}")
    buffer = bytearray(min(CHUNK, max(remaining, 1)))
    view = memoryview(buffer)
    read = 0
    while remaining > 0:
        if cut_after is not None and read >= cut_after:
            raise BodyCut(f"cut by the fake after {read} bytes")
        # A TLS socket gives one record (16 KiB) per read: the buffer is filled before the sink sees it, so the
        # per-call cost of parsing and hashing is paid per megabyte, not per record.
        want = min(remaining, len(buffer))
        if cut_after is not None:
            want = min(want, cut_after - read)
        filled = 0
        while filled < want:
            got = rfile.readinto(view[filled:want])
            if not got:
                raise BodyError(f"body ended {remaining - filled} bytes early")
            filled += got
        sink.feed(view[:filled])
        remaining -= filled
        read += filled
        if pause_per_mib:
            time.sleep(pause_per_mib * filled / CHUNK)


def _read_chunked(rfile, sink):
    while True:
        line = rfile.readline(1024)
        if not line.endswith(b"\n"):
            raise BodyError("chunk size line missing")
        try:
            size = int(line.split(b";")[0].strip(), 16)
        except ValueError:
            raise BodyError(f"bad chunk size {line!r}")
        if size == 0:
            while rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                pass
            return
        while size > 0:
            data = rfile.read(min(size, CHUNK))
            if not data:
                raise BodyError("chunk ended early")
            sink.feed(data)
            size -= len(data)
        rfile.readline(16)


class BodySink:
    """What the journal records of a body. Multipart bodies are hashed per part and not as a whole (a form built
    again per attempt has a new boundary, so only its parts compare)."""

    def __init__(self, content_type, hashing=True, whole_parts=False, keep=KEEP):
        self.kept = bytearray()
        self.keep = keep
        self.size = 0
        self.multipart = None
        boundary = re.search(r'boundary="?([^";]+)"?', content_type or "", re.I)
        if boundary and (content_type or "").lower().startswith("multipart/"):
            self.multipart = MultipartParser(boundary.group(1).encode("latin-1"), hashing, whole_parts)
            self._hash = None
        else:
            self._hash = hashlib.sha256() if hashing else None

    def feed(self, data):
        self.size += len(data)
        if len(self.kept) < self.keep:
            self.kept += data[:self.keep - len(self.kept)]
        if self._hash is not None:
            self._hash.update(data)
        if self.multipart is not None:
            self.multipart.feed(data)

    def sha256(self):
        return self._hash.hexdigest() if self._hash is not None else ""

    def parts(self):
        return self.multipart.finish() if self.multipart is not None else None

    def whole_parts(self):
        """Every part's bytes whole (a route that keeps what it is sent), or None when not asked for."""
        return self.multipart.whole if self.multipart is not None else None


class MultipartParser:
    def __init__(self, boundary, hashing=True, whole_parts=False):
        self._hashing = hashing
        self.whole = [] if whole_parts else None
        # Every delimiter is CRLF "--" boundary; the body's first one is found after a CRLF put in front.
        self._delimiter = b"\r\n--" + boundary
        self._buffer = bytearray(b"\r\n")
        self._state = "preamble"
        self._part = None
        self.parts_done = []
        self.error = None

    def feed(self, data):
        if self._state in ("end", "error"):
            return
        self._buffer += data
        self._advance()

    def _advance(self):
        delimiter = self._delimiter
        while True:
            if self._state in ("preamble", "body"):
                at = self._buffer.find(delimiter)
                if at < 0:
                    safe = len(self._buffer) - (len(delimiter) - 1)
                    if safe > 0:
                        self._emit(memoryview(self._buffer)[:safe])
                        del self._buffer[:safe]
                    return
                self._emit(memoryview(self._buffer)[:at])
                del self._buffer[:at + len(delimiter)]
                self._close_part()
                self._state = "after"
            elif self._state == "after":
                if len(self._buffer) < 2:
                    return
                if self._buffer[:2] == b"--":
                    self._state = "end"
                    return
                end = self._buffer.find(b"\r\n")
                if end < 0:
                    return
                if self._buffer[:end].strip(b" \t"):
                    return self._fail("garbage after a boundary")
                del self._buffer[:end + 2]
                self._state = "headers"
            elif self._state == "headers":
                end = self._buffer.find(b"\r\n\r\n")
                if end < 0:
                    if len(self._buffer) > 16384:
                        self._fail("part headers longer than 16 KiB")
                    return
                self._open_part(bytes(self._buffer[:end]).decode("utf-8", "replace"))
                del self._buffer[:end + 4]
                self._state = "body"
            else:
                return

    def _fail(self, why):
        self.error = why
        self._state = "error"

    def _open_part(self, header_text):
        headers = {}
        for line in header_text.split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'(?:^|;)\s*name="([^"]*)"', disposition)
        filename = re.search(r'(?:^|;)\s*filename="([^"]*)"', disposition)
        self._part = {
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "content_type": headers.get("content-type"),
            "headers": headers,
            "size": 0,
            "_hash": hashlib.sha256() if self._hashing else None,
            "_kept": bytearray(),
            "_whole": bytearray() if self.whole is not None else None,
        }

    def _emit(self, data):
        part = self._part
        if part is None or not len(data):
            return
        part["size"] += len(data)
        if part["_whole"] is not None:
            part["_whole"] += data
        if part["_hash"] is not None:
            part["_hash"].update(data)
        if len(part["_kept"]) <= KEEP:
            part["_kept"] += data[:KEEP + 1 - len(part["_kept"])]

    def _close_part(self):
        part = self._part
        if part is None:
            return
        digest = part.pop("_hash")
        part["sha256"] = digest.hexdigest() if digest is not None else ""
        kept = part.pop("_kept")
        whole = part.pop("_whole")
        if whole is not None and not part.get("cut"):
            self.whole.append({"name": part["name"], "filename": part["filename"],
                               "content_type": part["content_type"], "data": bytes(whole)})
        if part["size"] <= KEEP:
            part["value"] = kept.decode("utf-8", "replace")
        self.parts_done.append(part)
        self._part = None

    def finish(self):
        if self._part is not None:
            # A body cut short inside a part: what arrived of it is reported, marked as cut.
            self._part["cut"] = True
            self._close_part()
        result = {"parts": self.parts_done, "complete": self._state == "end"}
        if self.error:
            result["error"] = self.error
        elif self._state != "end":
            result["error"] = "body ended before the closing boundary"
        return result

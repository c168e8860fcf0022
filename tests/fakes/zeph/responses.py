"""An answer before it is written: status, headers, body, and a filler of a given size streamed after the body
(and before the tail), never built whole."""
import json


class Response:
    def __init__(self, status, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = list(headers or [])
        if content_type and self.body and not any(name.lower() == "content-type" for name, _ in self.headers):
            self.headers.append(("Content-Type", content_type))
        self.filler = 0
        self.tail = b""


def json_response(status, value, headers=None):
    return Response(status, json.dumps(value, ensure_ascii=False), headers)

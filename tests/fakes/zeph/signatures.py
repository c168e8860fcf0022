"""The user's signature list over GraphQL, per token subject: allUserSignatures, createSignature, updateSignature,
deleteSignature and defaultSignature; gids are assigned here. A created or updated content is kept as sent, or
re-encoded (its HTML part as base64 or quoted-printable) when the control says so, as the real service may."""
import base64
import binascii
import quopri
import re
import threading

from responses import json_response
from tokens import TokenError

OPERATIONS = ("allUserSignatures", "createSignature", "updateSignature", "deleteSignature", "defaultSignature")
_HTML_PART = re.compile(r"(content-type: text/html[^\r\n]*)\r\n\r\n(.*?)(?=\r\n--|\Z)", re.IGNORECASE | re.DOTALL)


def fresh_state():
    return {"lists": {}, "next_gid": 0, "encoding": "as_sent", "lock": threading.Lock()}


def _reencode(content, encoding):
    if encoding == "as_sent":
        return content
    found = _HTML_PART.search(content)
    if not found:
        return content
    html = found.group(2).encode("utf-8")
    if encoding == "base64":
        text = base64.b64encode(html).decode("ascii")
        body = "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
        header = found.group(1) + "\r\nContent-Transfer-Encoding: base64"
    else:
        body = quopri.encodestring(html).decode("ascii").replace("\n", "\r\n")
        header = found.group(1) + "\r\nContent-Transfer-Encoding: quoted-printable"
    return content[:found.start()] + header + "\r\n\r\n" + body + content[found.end():]


def _edges(items):
    return [{"node": {"id": "node-" + item["id"], "signatureId": item["id"], "default": item["default"],
                      "signature": {"id": item["id"], "title": item["title"], "content": item["content"]}}}
            for item in items]


def handles(request):
    return any(name in OPERATIONS for name in request.names)


def answer(ctx, graphql_error, access):
    request = ctx.graphql
    try:
        claims = access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return graphql_error(401, str(error))
    subject = claims.get("sub", "")
    store = ctx.state.signatures
    variables = request.variables or {}
    with store["lock"]:
        items = store["lists"].setdefault(subject, [])
        if "allUserSignatures" in request.names:
            return json_response(200, {"data": {"allUserSignatures": {"edges": _edges(items)}}})
        if "createSignature" in request.names:
            data = variables.get("signatureData") or {}
            if not isinstance(data.get("title"), str) or not isinstance(data.get("content"), str):
                return graphql_error(200, "signatureData needs title and content")
            store["next_gid"] += 1
            item = {"id": f"U2lnbmF0dXJlOnt{store['next_gid']}", "title": data["title"],
                    "content": _reencode(data["content"], store["encoding"]), "default": False}
            items.append(item)
            return json_response(200, {"data": {"createSignature": {
                "signature": {"id": item["id"], "title": item["title"], "content": item["content"]}, "ok": True}}})
        if "updateSignature" in request.names:
            data = variables.get("signatureData") or {}
            item = next((i for i in items if i["id"] == variables.get("signatureGid")), None)
            if item is None:
                return json_response(200, {"data": {"updateSignature": {"ok": False}}})
            item["title"] = data.get("title", item["title"])
            item["content"] = _reencode(data.get("content", item["content"]), store["encoding"])
            return json_response(200, {"data": {"updateSignature": {"ok": True}}})
        if "deleteSignature" in request.names:
            gids = variables.get("signatureGids") or []
            known = [i for i in items if i["id"] in gids]
            store["lists"][subject] = [i for i in items if i["id"] not in gids]
            return json_response(200, {"data": {"deleteSignature": {"ok": bool(known)}}})
        gid = variables.get("signatureGid")
        item = next((i for i in items if i["id"] == gid), None)
        if item is None:
            return json_response(200, {"data": {"defaultSignature": {"result": False}}})
        for other in items:
            if variables.get("isDefault"):
                other["default"] = other is item
        if not variables.get("isDefault"):
            item["default"] = False
        return json_response(200, {"data": {"defaultSignature": {"result": True}}})


def control_set(state, body):
    """{"subject", "signatures": [{"id","title","content","default"}], "encoding"?}: the subject's list replaced."""
    store = state.signatures
    with store["lock"]:
        if "encoding" in body:
            store["encoding"] = body["encoding"]
        if "signatures" in body:
            store["lists"][body["subject"]] = [
                {"id": s["id"], "title": s.get("title", ""), "content": s.get("content", ""),
                 "default": bool(s.get("default", False))} for s in body["signatures"]]


def control_get(state, subject):
    store = state.signatures
    with store["lock"]:
        return {"signatures": [dict(item) for item in store["lists"].get(subject, [])]}

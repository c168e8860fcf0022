"""The mailbox service's settings of each mailbox (per token subject), behind the access-JWT check: filter rules,
forwarding, vacation reply, sender lists and the app password; and its company directory search (the entries set
with POST /__fake/recipients, matched by substring of address or name). The anti-spam service's count endpoint
(/mail/set_opt.php) answers on the second origin only, without credentials."""
import json
import re
import threading
import urllib.parse

from responses import Response, json_response
from tokens import TokenError

PREFIX = "/mailbox/member/"
DUSTVEIL_PATH = "/mail/set_opt.php"
DEFAULT_SETTINGS = {"acl_id_as_string": False, "passwd_status": 200}

_RULE_ID = re.compile(r"^/mailbox/member/filter/(-?\d+)$")
_ACL_ID = re.compile(r"^/mailbox/member/acl/(-?\d+)$")


def fresh_state():
    return {"boxes": {}, "next_id": 100, "dustveil": {}, "recipients": [], "lock": threading.Lock()}


def _box(store, subject):
    return store["boxes"].setdefault(subject, {"filters": [], "forward": None, "vacation": None, "acl": [],
                                               "passwd": None})


def _body(ctx):
    try:
        return json.loads(ctx.body.decode("utf-8")) if ctx.body else None
    except (UnicodeDecodeError, ValueError):
        return None


def _acl_out(ctx, entry):
    if ctx.state.settings.get("acl_id_as_string"):
        return {**entry, "id": str(entry["id"])}
    return entry


def handles(ctx):
    return ctx.path.startswith(PREFIX) and ctx.path[len(PREFIX):].split("/")[0] in (
        "filter", "forward", "vacation", "acl", "passwd", "recipients") or ctx.path == DUSTVEIL_PATH


def route(ctx, access):
    if ctx.path == DUSTVEIL_PATH:
        return _dustveil(ctx)
    try:
        claims = access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return json_response(401, {"code": 401, "message": str(error)})
    store = ctx.state.mailbox_settings
    with store["lock"]:
        box = _box(store, claims.get("sub", ""))
        return _mailbox(ctx, store, box)


def _mailbox(ctx, store, box):
    path, method = ctx.path, ctx.method
    body = _body(ctx)
    if path == PREFIX + "filter":
        if method == "GET":
            return json_response(200, box["filters"])
        if method == "POST":
            if not isinstance(body, dict):
                return json_response(400, {"message": "rule body must be an object"})
            store["next_id"] += 1
            rule = {**body, "id": store["next_id"], "created": "2026-01-01T00:00:00Z"}
            box["filters"].append(rule)
            return json_response(200, rule)
    if path == PREFIX + "filter/reorder" and method == "PUT":
        if not isinstance(body, list):
            return json_response(400, {"message": "reorder body must be an array"})
        by_id = {rule["id"]: rule for rule in box["filters"]}
        box["filters"] = [by_id[i] for i in body if i in by_id] + [r for r in box["filters"] if r["id"] not in body]
        return Response(200, b"")
    found = _RULE_ID.match(path)
    if found:
        rule_id = int(found.group(1))
        rule = next((r for r in box["filters"] if r["id"] == rule_id), None)
        if rule is None:
            return json_response(404, {"message": "no such rule"})
        if method == "GET":
            return json_response(200, rule)
        if method == "PUT":
            rule.clear()
            rule.update({**body, "id": rule_id} if isinstance(body, dict) else {"id": rule_id})
            return json_response(200, rule)
        if method == "DELETE":
            box["filters"].remove(rule)
            return Response(200, b"")
    if path in (PREFIX + "forward", PREFIX + "vacation"):
        key = "forward" if path.endswith("forward") else "vacation"
        if method == "GET":
            return json_response(200, box[key] or {})
        if method in ("POST", "PUT"):
            if (method == "POST") != (box[key] is None):
                return json_response(409, {"message": "POST creates, PUT replaces"})
            box[key] = body
            return json_response(200, body)
        if method == "DELETE":
            if box[key] is None:
                return json_response(404, {"message": "nothing to delete"})
            box[key] = None
            return Response(200, b"")
    if path == PREFIX + "acl" and method == "GET":
        wanted = urllib.parse.parse_qs(ctx.query).get("type", [""])[0]
        return json_response(200, [_acl_out(ctx, e) for e in box["acl"] if str(e["type"]) == wanted])
    if path == PREFIX + "acl/find" and method == "GET":
        name = urllib.parse.parse_qs(ctx.query).get("name", [""])[0]
        entry = next((e for e in box["acl"] if e["subject"] == name), None)
        if entry is None:
            return json_response(404, {"message": "not listed"})
        return json_response(200, _acl_out(ctx, entry))
    if path == PREFIX + "acl" and method == "POST":
        if not isinstance(body, dict):
            return json_response(400, {"message": "entry body must be an object"})
        store["next_id"] += 1
        entry = {"id": store["next_id"], "subject": body.get("subject"), "type": body.get("type")}
        box["acl"].append(entry)
        return json_response(200, _acl_out(ctx, entry))
    found = _ACL_ID.match(path)
    if found:
        entry_id = int(found.group(1))
        entry = next((e for e in box["acl"] if e["id"] == entry_id), None)
        if entry is None:
            return json_response(404, {"message": "no such entry"})
        if method == "PUT":
            entry.update({"subject": body.get("subject"), "type": body.get("type")})
            return json_response(200, _acl_out(ctx, entry))
        if method == "DELETE":
            box["acl"].remove(entry)
            return Response(200, b"")
    if path == PREFIX + "recipients" and method == "GET":
        wanted = urllib.parse.parse_qs(ctx.query).get("str", [""])[0].lower()
        return json_response(200, [e for e in store["recipients"]
                                   if wanted in str(e.get("email", "")).lower() or wanted in str(e.get("name", "")).lower()])
    if path == PREFIX + "passwd" and method == "PUT":
        status = int(ctx.state.settings.get("passwd_status", 200))
        if status < 300:
            box["passwd"] = body
        return json_response(status, {"ok": status < 300})
    return json_response(405, {"message": f"{method} not allowed here"})


def _dustveil(ctx):
    if ctx.origin != "other" or ctx.method != "GET":
        return json_response(404, {"message": "no route"})
    query = urllib.parse.parse_qs(ctx.query)
    counts = ctx.state.mailbox_settings["dustveil"].get((query.get("email") or [""])[0], {})
    term = (query.get("term") or [""])[0]
    return json_response(200, {"error": False, "count": counts.get("week" if term == "6" else "today", 0)})


def control_set(state, body):
    """Seeds one mailbox: {"subject", "filters"?, "forward"?, "vacation"?, "acl"?}."""
    store = state.mailbox_settings
    with store["lock"]:
        box = _box(store, body["subject"])
        for key in ("filters", "forward", "vacation", "acl"):
            if key in body:
                box[key] = body[key]


def control_recipients(state, body):
    store = state.mailbox_settings
    with store["lock"]:
        store["recipients"] = list(body.get("entries") or [])


def control_get(state, subject):
    store = state.mailbox_settings
    with store["lock"]:
        return json.loads(json.dumps(_box(store, subject)))


def control_dustveil(state, body):
    store = state.mailbox_settings
    with store["lock"]:
        store["dustveil"][body["email"]] = {"week": body.get("week", 0), "today": body.get("today", 0)}

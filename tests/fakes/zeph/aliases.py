"""The mailbox API's sender identities: the member record without IMAP figures lists the record's "_aliases" and
"_maillists" (as set by /__fake/member), and aliases are added, changed and deleted by id (404 when unknown)."""
import json
import re

from responses import Response, json_response

ALIAS_PATH = re.compile(r"^/mailbox/member/aliases/(-?[0-9]+)$")


def _record(state):
    try:
        record = json.loads(state.member)
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def listing(ctx):
    """The member record verbatim: a record that is not JSON is answered as it stands (a broken answer)."""
    with ctx.state.lock:
        body = ctx.state.member
    return Response(200, body.encode("utf-8"))


def _body(ctx):
    try:
        value = json.loads(ctx.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def add(ctx):
    body = _body(ctx)
    if body is None or not isinstance(body.get("local_part"), str):
        return json_response(400, {"message": "local_part required"})
    with ctx.state.lock:
        record = _record(ctx.state)
        if record is None:
            return json_response(500, {"message": "member record is not JSON"})
        aliases = record.setdefault("_aliases", [])
        next_id = max([a.get("id", 0) for a in aliases if isinstance(a.get("id"), int)] + [100]) + 1
        alias = {"id": next_id, "local_part": body["local_part"], "name": body.get("name", "")}
        aliases.append(alias)
        ctx.state.member = json.dumps(record)
    return json_response(200, alias)


def change(ctx, alias_id):
    with ctx.state.lock:
        record = _record(ctx.state)
        aliases = record.get("_aliases", []) if record else []
        found = next((a for a in aliases if a.get("id") == alias_id), None)
        if found is None:
            return json_response(404, {"message": f"alias {alias_id} not found"})
        if ctx.method == "DELETE":
            record["_aliases"] = [a for a in aliases if a is not found]
            ctx.state.member = json.dumps(record)
            return Response(204, b"")
        body = _body(ctx)
        if body is None:
            return json_response(400, {"message": "body required"})
        found["local_part"] = body.get("local_part", found["local_part"])
        found["name"] = body.get("name", found.get("name", ""))
        ctx.state.member = json.dumps(record)
        return json_response(200, found)


def route(ctx):
    """None when the path is not one of these routes."""
    if ctx.path == "/mailbox/member/aliases" and ctx.method == "POST":
        return add(ctx)
    found = ALIAS_PATH.match(ctx.path)
    if found and ctx.method in ("PUT", "DELETE"):
        return change(ctx, int(found.group(1)))
    return None

"""The crash-report service, mounted by the fake backend under "/sentry": "POST /sentry/api/<project>/envelope/"
takes an envelope signed with the project's public key (the X-Sentry-Auth header's sentry_key) and keeps its event;
the test reads them back through "GET /__fake/sentry". Refusals and broken answers come from the fake's scripts."""
import json
import re

from responses import json_response

PREFIX = "/sentry"

DEFAULT_SETTINGS = {
    "sentry_key": "0123456789abcdef0123456789abcdef",
    "sentry_project": "42",
}

_ENVELOPE_PATH = re.compile(r"^/api/(\d+)/envelope/$")


def fresh_state():
    return {"events": [], "refused": []}


def _auth_key(value):
    """The sentry_key of an X-Sentry-Auth header ("Sentry sentry_version=7, sentry_key=..., ...")."""
    if not value or not value.startswith("Sentry "):
        return None
    for part in value[len("Sentry "):].split(","):
        name, _, item = part.strip().partition("=")
        if name == "sentry_key":
            return item
    return None


def _parse_envelope(raw):
    """(header, [(item header, payload bytes)]); ValueError when it is not an envelope."""
    first, sep, rest = raw.partition(b"\n")
    if not sep:
        raise ValueError("no envelope header line")
    header = json.loads(first)
    items = []
    while rest.strip():
        line, sep, rest = rest.partition(b"\n")
        item = json.loads(line)
        length = item.get("length")
        if isinstance(length, int):
            payload, rest = rest[:length], rest[length:]
            if len(payload) != length:
                raise ValueError("item shorter than its length")
            if rest.startswith(b"\n"):
                rest = rest[1:]
        else:
            payload, _, rest = rest.partition(b"\n")
        items.append((item, payload))
    return header, items


def _refuse(ctx, status, message):
    ctx.entry["error"] = message
    with ctx.state.lock:
        ctx.state.sentry["refused"].append(message)
    return json_response(status, {"detail": message})


def route(ctx):
    path = ctx.path[len(PREFIX):]
    match = _ENVELOPE_PATH.match(path)
    if ctx.method != "POST" or match is None:
        return json_response(404, {"detail": f"no crash-report route {ctx.method} {path}"})
    with ctx.state.lock:
        key = ctx.state.settings["sentry_key"]
        project = ctx.state.settings["sentry_project"]
    if match.group(1) != project:
        return _refuse(ctx, 404, "unknown project")
    if _auth_key(ctx.header("X-Sentry-Auth")) != key:
        return _refuse(ctx, 401, "bad sentry_key")
    try:
        header, items = _parse_envelope(ctx.body)
    except (ValueError, UnicodeDecodeError) as error:
        return _refuse(ctx, 400, f"bad envelope: {error}")
    kept = None
    for item, payload in items:
        if item.get("type") != "event":
            continue
        try:
            event = json.loads(payload.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as error:
            return _refuse(ctx, 400, f"bad event: {error}")
        with ctx.state.lock:
            ctx.state.sentry["events"].append({"envelope": header, "event": event})
        kept = event.get("event_id")
    return json_response(200, {"id": kept})


def events(state):
    with state.lock:
        return {"events": [dict(entry) for entry in state.sentry["events"]], "refused": list(state.sentry["refused"])}

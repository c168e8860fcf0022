"""The schedule-send service, mounted under "/schedule" on every origin: mails kept in memory with their EML and
their record (subject, sender and recipients read from the EML, Bcc from the "bcc" field, status "pending"),
behind the access JWT. A test seeds mails under ids of its choice with POST /__fake/schedule_send/seed and reads
them back with GET /__fake/schedule_send/state; refusals, delays, hangs, cut and chunked answers come from the
fake's scripts as on every route."""
import base64
import email
import email.policy
import email.utils
import hashlib
import json
import urllib.parse
import uuid

from responses import Response, json_response
from tokens import TokenError

PREFIX = "/schedule"
EMAILS = "/api/v1/emails"
DEFAULT_SETTINGS = {
    "schedule_counts_shape": "flat",  # flat: data holds the six counts; wrapper: data {"etag", "data": counts}
    "schedule_counts_etag": "W/\"counts-1\"",  # the ETag header of the counts (null: none)
}
STATES = ("pending", "queued", "sent", "failed", "partial_failed", "cancelled")


def fresh_state():
    return {"mails": {}, "order": []}


def _envelope(data, code=200, message="OK", total=None):
    out = {"code": code, "message": message, "data": data}
    if total is not None:
        out["total"] = total
    return out


def _refuse(ctx, status, message):
    ctx.entry["error"] = message
    return json_response(status, {"code": status, "message": message})


def _authed(ctx):
    value = ctx.header("Authorization") or ""
    scheme, _, token = value.partition(" ")
    if scheme != "JWT" or not token:
        return _refuse(ctx, 401, "Authorization scheme must be JWT")
    try:
        ctx.state.tokens.check_access(token)
    except TokenError as error:
        return _refuse(ctx, 401, str(error))
    return None


def _addresses(message, header):
    values = message.get_all(header) or []
    return [{"email": addr, "name": name} for name, addr in email.utils.getaddresses([str(v) for v in values]) if addr]


def _body_text(message):
    texts = []
    for part in message.walk():
        if part.get_content_maintype() == "text" and not part.is_attachment():
            try:
                texts.append(part.get_content())
            except (LookupError, ValueError):
                pass
    return "\n".join(texts)


def record_from_eml(mail_id, eml, fields):
    """The service's record of a mail: what the EML says, then the form's fields."""
    message = email.message_from_bytes(eml, policy=email.policy.default)
    senders = _addresses(message, "From")
    sender = senders[0] if senders else {"email": None, "name": None}
    return {
        "id": mail_id,
        "subject": str(message.get("Subject", "")),
        "snippet": fields.get("snippet"),
        "from_name": sender["name"] or None,
        "from_email": sender["email"],
        "to_list": _addresses(message, "To"),
        "cc_list": _addresses(message, "Cc"),
        "bcc_list": json.loads(fields["bcc"]) if fields.get("bcc") is not None else [],
        "scheduled_time": fields.get("scheduled_time", ""),
        "status": fields.get("status", "pending"),
    }


def _mail_entry(mail_id, eml, fields):
    return {"record": record_from_eml(mail_id, eml, fields), "eml": eml, "fields": dict(fields),
            "body": _body_text(email.message_from_bytes(eml, policy=email.policy.default))}


def _form(ctx):
    """The form's parts by name: (text or bytes, filename, content type), from the whole parts the handler kept."""
    out = {}
    for part in ctx.whole_parts or []:
        out[part["name"]] = part
    return out


def seed(state, body):
    """A mail under a chosen id: {"id", "eml" (text) or "eml_base64", "fields"}."""
    if not isinstance(body, dict) or not isinstance(body.get("id"), str):
        raise ValueError('"id" missing')
    eml = base64.b64decode(body["eml_base64"]) if "eml_base64" in body else body.get("eml", "").encode("utf-8")
    fields = body.get("fields") or {}
    entry = _mail_entry(body["id"], eml, fields)
    if "record" in body:
        entry["record"].update(body["record"])
    with state.lock:
        if body["id"] not in state.schedule["mails"]:
            state.schedule["order"].append(body["id"])
        state.schedule["mails"][body["id"]] = entry
    return {"id": body["id"]}


def snapshot(state):
    with state.lock:
        mails = state.schedule["mails"]
        return {"mails": [{"id": mid, "record": mails[mid]["record"], "fields": mails[mid]["fields"],
                           "eml_size": len(mails[mid]["eml"]),
                           "eml_sha256": hashlib.sha256(mails[mid]["eml"]).hexdigest(),
                           "eml_base64": base64.b64encode(mails[mid]["eml"]).decode("ascii")}
                          for mid in state.schedule["order"]]}


def _create(ctx):
    form = _form(ctx)
    if "eml_file" not in form or "scheduled_time" not in form:
        return _refuse(ctx, 400, "eml_file and scheduled_time are required")
    fields = {name: part["data"].decode("utf-8", "replace") for name, part in form.items() if name != "eml_file"}
    mail_id = uuid.uuid4().hex
    entry = _mail_entry(mail_id, bytes(form["eml_file"]["data"]), fields)
    with ctx.state.lock:
        ctx.state.schedule["mails"][mail_id] = entry
        ctx.state.schedule["order"].append(mail_id)
    return json_response(200, _envelope(entry["record"]))


def _update(ctx, mail_id):
    form = _form(ctx)
    with ctx.state.lock:
        entry = ctx.state.schedule["mails"].get(mail_id)
        if entry is None:
            return _refuse(ctx, 404, f"no scheduled mail {mail_id}")
        fields = {name: part["data"].decode("utf-8", "replace") for name, part in form.items() if name != "eml_file"}
        entry["fields"].update(fields)
        if "eml_file" in form:
            entry.update(_mail_entry(mail_id, bytes(form["eml_file"]["data"]), entry["fields"]))
        record = entry["record"]
        for key in ("scheduled_time", "status", "snippet"):
            if key in fields:
                record[key] = fields[key]
        if "bcc" in fields:
            record["bcc_list"] = json.loads(fields["bcc"])
        return json_response(200, _envelope(dict(record)))


def _query(ctx):
    return {key: values[-1] for key, values in urllib.parse.parse_qs(ctx.query, keep_blank_values=True).items()}


def _page(records, query):
    try:
        skip = max(int(query.get("skip", 0)), 0)
        limit = int(query["limit"]) if "limit" in query else None
    except ValueError:
        return None
    page = records[skip:]
    return page if limit is None or limit < 0 else page[:limit]


def _list(ctx):
    query = _query(ctx)
    with ctx.state.lock:
        records = [dict(ctx.state.schedule["mails"][mid]["record"]) for mid in ctx.state.schedule["order"]]
    if "status" in query and query["status"]:
        wanted = set(query["status"].split())
        records = [r for r in records if r["status"] in wanted]
    if query.get("sender_email"):
        records = [r for r in records if r["from_email"] == query["sender_email"]]
    if query.get("order_by") in ("scheduled_time", "subject", "status"):
        records.sort(key=lambda r: r[query["order_by"]] or "", reverse=query.get("order_dir") == "desc")
    page = _page(records, query)
    if page is None:
        return _refuse(ctx, 422, "skip and limit must be integers")
    return json_response(200, _envelope(page, total=len(records)))


def _search(ctx):
    query = _query(ctx)
    words = query.get("query", "")
    with ctx.state.lock:
        entries = [ctx.state.schedule["mails"][mid] for mid in ctx.state.schedule["order"]]
        found = [dict(e["record"]) for e in entries if words.lower() in e["body"].lower()]
    page = _page(found, query)
    if page is None:
        return _refuse(ctx, 422, "skip and limit must be integers")
    return json_response(200, _envelope(page, total=len(found)))


def _counts(ctx):
    with ctx.state.lock:
        counts = {name: 0 for name in STATES}
        for entry in ctx.state.schedule["mails"].values():
            if entry["record"]["status"] in counts:
                counts[entry["record"]["status"]] += 1
        shape = ctx.state.settings["schedule_counts_shape"]
        etag = ctx.state.settings["schedule_counts_etag"]
    digest = '"' + hashlib.sha256(json.dumps(counts, sort_keys=True).encode()).hexdigest()[:16] + '"'
    tag = digest if etag == "auto" else etag
    if tag is not None and ctx.header("If-None-Match") == tag:
        return Response(304, b"", [("ETag", tag)])
    data = {"etag": tag, "data": counts} if shape == "wrapper" else counts
    headers = [("ETag", tag)] if tag is not None else []
    return json_response(200, _envelope(data), headers)


def route(ctx):
    path = ctx.path[len(PREFIX):]
    refused = _authed(ctx)
    if refused is not None:
        return refused
    if not path.startswith(EMAILS):
        return _refuse(ctx, 404, f"no route {ctx.path}")
    rest = path[len(EMAILS):]
    if rest == "":
        if ctx.method == "POST":
            return _create(ctx)
        if ctx.method == "GET":
            return _list(ctx)
        return _refuse(ctx, 405, f"{ctx.method} not allowed here")
    if rest == "/search/body" and ctx.method == "GET":
        return _search(ctx)
    if rest == "/status/counts" and ctx.method == "GET":
        return _counts(ctx)
    segments = rest[1:].split("/")
    # One segment is the mail's id, percent-decoded after the split: an encoded "/" stays inside it.
    mail_id = urllib.parse.unquote(segments[0])
    ctx.entry["mail_id"] = mail_id
    with ctx.state.lock:
        entry = ctx.state.schedule["mails"].get(mail_id)
    if len(segments) == 2 and segments[1] == "file" and ctx.method == "GET":
        if entry is None:
            return _refuse(ctx, 404, f"no scheduled mail {mail_id}")
        return Response(200, entry["eml"], content_type="message/rfc822")
    if len(segments) != 1:
        return _refuse(ctx, 404, f"no route {ctx.path}")
    if ctx.method == "GET":
        if entry is None:
            return _refuse(ctx, 404, f"no scheduled mail {mail_id}")
        return json_response(200, _envelope(entry["record"]))
    if ctx.method == "PUT":
        return _update(ctx, mail_id)
    if ctx.method == "DELETE":
        with ctx.state.lock:
            gone = ctx.state.schedule["mails"].pop(mail_id, None)
            if gone is not None:
                ctx.state.schedule["order"].remove(mail_id)
        if gone is None:
            return _refuse(ctx, 404, f"no scheduled mail {mail_id}")
        return json_response(200, {"code": 200, "message": "deleted"})
    return _refuse(ctx, 405, f"{ctx.method} not allowed here")

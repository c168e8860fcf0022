"""The backend's three mail services, mounted on every origin: the storage service of large attachments under
"/storage", the secure-send service under "/secure" and the read-receipt service under "/receipt". Each answers in
the wrapper {"code", "message", "data"} and keeps what it is sent in memory; a test reads it back with
GET /__fake/storage, /__fake/secure_mail and /__fake/read_receipt. Refusals, delays, hangs and cut answers come
from the ordinary scripts; the storage refusals and the slow or cut upload reads from settings (README)."""
import datetime
import json
import urllib.parse
import uuid

from responses import Response, json_response
from tokens import TokenError

STORAGE = "/storage"
SECURE = "/secure"
RECEIPT = "/receipt"
PREFIXES = (STORAGE, SECURE, RECEIPT)
STORAGE_FILE_LIMIT = 2 * 1024 * 1024 * 1024  # what the service takes of one file; larger ones are refused with 415

DEFAULT_SETTINGS = {
    "storage_refusal": None,        # {"code": N, "message": text}: prepare and upload answer it instead
    "storage_code_as_text": False,  # the success wrapper's code written as the text "200"
    "storage_read_pause_ms": 0,     # an upload body read slowly: this pause after every MiB
    "storage_cut_after": None,      # an upload body read up to this many bytes, then the connection closed
}


def fresh_state():
    return {"uploads": {}, "files": {}, "secure": {}, "secure_order": [], "sends": {}, "receipts": {}}


def handles(ctx):
    return any(ctx.path.startswith(prefix + "/") for prefix in PREFIXES)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _wrap(data, code=200, message="OK"):
    return {"code": code, "message": message, "data": data}


def _refuse(ctx, status, message, code=None):
    ctx.entry["error"] = message
    return json_response(status, {"code": status if code is None else code, "message": message})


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


def _json(ctx):
    try:
        return json.loads(ctx.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


def _segments(path, prefix):
    """The path below the prefix split at "/" first, then each piece percent-decoded (so "%2F" stays inside)."""
    return [urllib.parse.unquote(piece) for piece in path[len(prefix):].split("/")]


def route(ctx):
    if ctx.path.startswith(STORAGE + "/"):
        return _storage(ctx)
    if ctx.path.startswith(SECURE + "/"):
        return _secure(ctx)
    return _receipt(ctx)


# ---- storage ----------------------------------------------------------------------------------------------------

def upload_read_limits(state, path):
    """(pause per MiB in seconds, bytes after which the connection is cut) for a request body on this path."""
    if path != STORAGE + "/api/v1/files/upload":
        return 0.0, None
    with state.lock:
        settings = state.settings
        return settings["storage_read_pause_ms"] / 1000, settings["storage_cut_after"]


def _storage_answer(ctx, data):
    with ctx.state.lock:
        refusal = ctx.state.settings["storage_refusal"]
        as_text = ctx.state.settings["storage_code_as_text"]
    if refusal:
        return json_response(200, {"code": refusal.get("code"), "message": refusal.get("message", "")})
    return json_response(200, _wrap(data, code="200" if as_text else 200))


def _storage(ctx):
    refused = _authed(ctx)
    if refused:
        return refused
    parts = _segments(ctx.path, STORAGE + "/api/v1")
    state = ctx.state
    if ctx.method == "POST" and parts == ["", "files", "upload", "prepare"]:
        body = _json(ctx)
        files = body.get("files") if isinstance(body, dict) else None
        if not isinstance(files, list) or not files:
            return _refuse(ctx, 400, '"files" missing')
        granted = []
        for file in files:
            if not isinstance(file, dict) or not isinstance(file.get("size"), int):
                return _refuse(ctx, 400, "a file without its size")
            if file["size"] > STORAGE_FILE_LIMIT:
                return json_response(200, {"code": 415, "message": "Each file must not exceed 2GB"})
            upload_id = uuid.uuid4().hex
            with state.lock:
                state.mail_services["uploads"][upload_id] = {
                    "upload_id": upload_id, "filename": file.get("filename"), "content_type": file.get("content_type"),
                    "size": file["size"], "state": "prepared"}
            granted.append({"upload_id": upload_id, "filename": file.get("filename")})
        return _storage_answer(ctx, granted)
    if ctx.method == "POST" and parts == ["", "files", "upload"]:
        return _storage_upload(ctx)
    if ctx.method == "POST" and len(parts) == 5 and parts[:4] == ["", "files", "upload", "cancel"]:
        with state.lock:
            upload = state.mail_services["uploads"].get(parts[4])
            if upload is not None:
                upload["state"] = "cancelled"
        if upload is None:
            return _refuse(ctx, 404, "unknown upload")
        return json_response(200, _wrap(None))
    if ctx.method == "DELETE" and len(parts) == 3 and parts[:2] == ["", "files"]:
        with state.lock:
            removed = state.mail_services["files"].pop(parts[2], None)
        if removed is None:
            return _refuse(ctx, 404, "unknown file")
        return json_response(200, _wrap(None))
    return _refuse(ctx, 404, f"no route {ctx.path}")


def _storage_upload(ctx):
    parts = ctx.entry.get("parts") or []
    ids_part = next((p for p in parts if p.get("name") == "upload_ids"), None)
    file_parts = [p for p in parts if p.get("name") == "files"]
    if ids_part is None or not file_parts:
        return _refuse(ctx, 400, "upload_ids and files are required")
    try:
        upload_ids = json.loads(ids_part.get("value", ""))
    except ValueError:
        return _refuse(ctx, 400, "upload_ids is not JSON")
    if not isinstance(upload_ids, list) or len(upload_ids) != len(file_parts):
        return _refuse(ctx, 400, "one upload id per file")
    stored = []
    state = ctx.state
    for upload_id, part in zip(upload_ids, file_parts):
        with state.lock:
            upload = state.mail_services["uploads"].get(upload_id)
        if upload is None or upload["state"] != "prepared":
            return _refuse(ctx, 404, f"upload {upload_id} is not prepared")
        if part.get("cut") or part["size"] != upload["size"]:
            return _refuse(ctx, 400, f"file of {part['size']} bytes, {upload['size']} prepared")
        file_id = uuid.uuid4().hex
        record = {"file_id": file_id, "filename": part.get("filename") or upload["filename"],
                  "download_url": f"{ctx.origins[ctx.origin]}/storage/d/{file_id}",
                  "expires_at": "2027-01-31T00:00:00Z", "size": part["size"], "download_limit": 100,
                  "download_count": 0, "upload_id": upload_id}
        with state.lock:
            upload["state"] = "uploaded"
            state.mail_services["files"][file_id] = dict(record, sha256=part.get("sha256", ""),
                                                        content_type=part.get("content_type"))
        stored.append(record)
    return _storage_answer(ctx, stored)


# ---- secure send ------------------------------------------------------------------------------------------------

def _secure(ctx):
    refused = _authed(ctx)
    if refused:
        return refused
    parts = _segments(ctx.path, SECURE + "/api/v1/secure-mail")
    state = ctx.state
    if ctx.method == "POST" and parts == ["", "send"]:
        body = _json(ctx)
        if not isinstance(body, dict):
            return _refuse(ctx, 400, "body is not a JSON object")
        for key in ("sender_email", "recipient_list", "subject", "body_html", "options", "secure_send_enabled",
                    "read_receipt"):
            if key not in body:
                return _refuse(ctx, 400, f"{key} is required")
        mail_id = uuid.uuid4().hex
        recipients = body["recipient_list"] + (body.get("cc_list") or []) + (body.get("bcc_list") or [])
        record = {"secure_mail_id": mail_id, "status": "sent", "link_url": f"{ctx.origins[ctx.origin]}/secure/m/{mail_id}",
                  "message_id": f"<{mail_id}@secure.fake>", "sent_count": len(recipients), "failed_recipients": [],
                  "created_at": _now()}
        expires = (body.get("options") or {}).get("expires_at") or "2027-01-08T00:00:00Z"
        with state.lock:
            state.mail_services["secure"][mail_id] = {"request": body, "expired_date": expires, "renewals": 0}
            state.mail_services["secure_order"].append(mail_id)
        return json_response(200, _wrap(record))
    if len(parts) >= 2 and parts[0] == "":
        mail_id = parts[1]
        with state.lock:
            mail = state.mail_services["secure"].get(mail_id)
        if mail is None:
            return _refuse(ctx, 404, "not found")
        if ctx.method == "GET" and parts[2:] == ["status"]:
            return json_response(200, _wrap({"is_secure_mail": True, "expired_date": mail["expired_date"]}))
        if ctx.method == "PATCH" and parts[2:] == ["renew"]:
            with state.lock:
                mail["renewals"] += 1
            return json_response(200, {"code": 200, "message": "ok"})
        if ctx.method == "DELETE" and len(parts) == 2:
            with state.lock:
                state.mail_services["secure"].pop(mail_id, None)
            return json_response(200, {"code": 200, "message": "ok"})
    return _refuse(ctx, 404, f"no route {ctx.path}")


# ---- read receipts ----------------------------------------------------------------------------------------------

def new_send(state, sender, recipients, subject, message_id=None):
    """A tracked send: one receipt per recipient ({"email", "display_name"?, "type"})."""
    send_id = uuid.uuid4().hex
    message_id = message_id or f"<{send_id}@receipt.fake>"
    entries = []
    for recipient in recipients:
        receipt_id = uuid.uuid4().hex
        entry = dict(recipient, receipt_id=receipt_id, read_count=0, first_read_at=None, last_read_at=None)
        entries.append(entry)
        state.mail_services["receipts"][receipt_id] = {"send_id": send_id, "reports": 0, "first_reported_at": None}
    state.mail_services["sends"][message_id] = {"send_id": send_id, "message_id": message_id, "sender": sender,
                                                "subject": subject, "sent_at": _now(), "recipients": entries}
    return state.mail_services["sends"][message_id]


def mark_read(state, message_id, count=None):
    with state.lock:
        send = state.mail_services["sends"].get(message_id)
        if send is None:
            raise ValueError(f"no send of {message_id}")
        now = _now()
        for entry in send["recipients"][:count]:
            entry["read_count"] += 1
            entry["first_read_at"] = entry["first_read_at"] or now
            entry["last_read_at"] = now
    return {"message_id": message_id}


def seed_send(state, body):
    if not isinstance(body, dict) or not isinstance(body.get("message_id"), str):
        raise ValueError('"message_id" missing')
    with state.lock:
        send = new_send(state, {"email": body.get("sender", "alice@example.com")}, body.get("recipients", []),
                        body.get("subject"), body["message_id"])
        return {"send_id": send["send_id"], "receipts": [entry["receipt_id"] for entry in send["recipients"]]}


def snapshot(state):
    with state.lock:
        services = state.mail_services
        return {"uploads": list(services["uploads"].values()), "files": list(services["files"].values()),
                "secure": [dict(services["secure"][mid], id=mid) for mid in services["secure_order"]
                           if mid in services["secure"]],
                "sends": list(services["sends"].values()), "receipts": services["receipts"]}


def _status_record(send):
    recipients = send["recipients"]
    read = sum(1 for entry in recipients if entry["read_count"] > 0)
    by_type = {}
    for entry in recipients:
        kind = by_type.setdefault(entry.get("type", "to"), {"total": 0, "read": 0})
        kind["total"] += 1
        kind["read"] += 1 if entry["read_count"] > 0 else 0
    return {
        "send_id": send["send_id"], "sender_email": send["sender"].get("email"),
        "sender_display_name": send["sender"].get("display_name"), "subject": send["subject"],
        "sent_at": send["sent_at"], "total": len(recipients), "read": read, "unread": len(recipients) - read,
        "read_percentage": (read * 100.0 / len(recipients)) if recipients else 0.0, "by_type": by_type,
        "recipients": [{
            "receipt_id": entry["receipt_id"], "message_id": send["message_id"],
            "sender_email": send["sender"].get("email"), "recipient_email": entry["email"],
            "recipient_type": entry.get("type", "to"), "recipient_display_name": entry.get("display_name"),
            "subject": send["subject"], "mail_format": "html", "pixel_inserted": True, "sent_at": send["sent_at"],
            "status": "read" if entry["read_count"] else "sent", "is_proxy_read": False,
            "first_read_at": entry["first_read_at"], "first_read_real_at": entry["first_read_at"],
            "last_read_at": entry["last_read_at"], "read_count": entry["read_count"],
            "read_count_real": entry["read_count"], "read_count_proxy": 0,
        } for entry in recipients],
    }


def _report_record(receipt_id, receipt):
    return {"status": "reported" if receipt["reports"] else "unreported", "receipt_id": receipt_id,
            "already_reported": receipt["reports"] > 0,
            "first_reported_at": receipt["first_reported_at"], "report_count": receipt["reports"]}


def _receipt(ctx):
    parts = _segments(ctx.path, RECEIPT + "/api")
    state = ctx.state
    if ctx.method == "POST" and parts == ["", "send"]:
        refused = _authed(ctx)
        if refused:
            return refused
        body = _json(ctx)
        if not isinstance(body, dict) or not isinstance(body.get("sender"), dict) or "subject" not in body:
            return _refuse(ctx, 400, "sender and subject are required")
        recipients = []
        for kind in ("to", "cc", "bcc"):
            for address in body.get(kind) or []:
                recipients.append(dict(address, type=kind))
        with state.lock:
            send = new_send(state, body["sender"], recipients, body.get("subject"))
            send["request"] = body
        results = [{k: v for k, v in {"email": entry["email"], "display_name": entry.get("display_name"),
                                      "type": entry["type"], "receipt_id": entry["receipt_id"],
                                      "message_id": send["message_id"], "status": "sent"}.items() if v is not None}
                   for entry in send["recipients"]]
        return json_response(200, _wrap({"send_id": send["send_id"], "sent_count": len(results), "failed_count": 0,
                                         "results": results}))
    if ctx.method == "GET" and len(parts) == 4 and parts[:3] == ["", "send", "message-id"]:
        refused = _authed(ctx)
        if refused:
            return refused
        with state.lock:
            send = state.mail_services["sends"].get(parts[3])
            record = _status_record(send) if send is not None else None
        if record is None:
            return _refuse(ctx, 404, "no send with this Message-ID")
        return json_response(200, _wrap(record))
    if len(parts) >= 3 and parts[:2] == ["", "read"]:
        # The recipient's client reports without any account: no Authorization is asked for.
        receipt_id = parts[2]
        with state.lock:
            receipt = state.mail_services["receipts"].get(receipt_id)
            if receipt is not None and ctx.method == "POST" and len(parts) == 3:
                receipt["reports"] += 1
                receipt["first_reported_at"] = receipt["first_reported_at"] or _now()
                record = dict(_report_record(receipt_id, receipt), already_reported=receipt["reports"] > 1)
            elif receipt is not None and ctx.method == "GET" and parts[3:] == ["state"]:
                record = _report_record(receipt_id, receipt)
            else:
                record = None
        if receipt is None:
            return _refuse(ctx, 404, "unknown receipt")
        if record is None:
            return _refuse(ctx, 405, "not allowed here")
        return json_response(200, _wrap(record))
    return _refuse(ctx, 404, f"no route {ctx.path}")

"""The Gmail API's writes, next to the reads of gmail_routes.py and on the same mailboxes: drafts created and
replaced, messages sent, labels created, renamed and deleted, label changes of one message or a batch, batch
deletion, trash and deletion of one message. Each change raises the mailbox's history id; a batch above 1000 ids
is refused as Gmail refuses it. Answers None for a request it does not serve, so the reads take it."""
import base64
import json
import re
import time
import urllib.parse

import gmail_routes
from responses import Response, json_response

BATCH_LIMIT = 1000


def _segments(path):
    """The path's segments, percent-decoded as the reads decode them."""
    return [urllib.parse.unquote(piece) for piece in path.strip("/").split("/")] if path.strip("/") else []


def route(ctx, path):
    """The answer to a write, or None when the request is not one."""
    if ctx.method not in ("POST", "PUT", "PATCH", "DELETE"):
        return None
    segments = _segments(path)
    if ctx.method == "DELETE" and not (len(segments) == 2 and segments[0] == "messages"):
        return None
    email = gmail_routes._owner(ctx)
    if email is None:
        return gmail_routes._error(ctx, 401, "Request had invalid authentication credentials.", "authError")
    try:
        body = json.loads(ctx.body.decode("utf-8")) if ctx.body else None
    except (UnicodeDecodeError, ValueError):
        return gmail_routes._error(ctx, 400, "Invalid JSON payload received.", "parseError")
    with ctx.state.lock:
        box = gmail_routes._mailbox(ctx.state, email)
        answer = _dispatch(ctx, box, segments, body)
        if answer is not None and answer.status < 300:
            box["history_id"] += 1
        return answer


def _dispatch(ctx, box, segments, body):
    method = ctx.method
    if method == "POST" and segments == ["drafts"]:
        return _save_draft(ctx, box, None, body)
    if method == "PUT" and len(segments) == 2 and segments[0] == "drafts":
        return _save_draft(ctx, box, segments[1], body)
    if method == "POST" and segments == ["messages", "send"]:
        return _send(ctx, box, body)
    if method == "POST" and segments == ["labels"]:
        return _create_label(ctx, box, body)
    if method == "PATCH" and len(segments) == 2 and segments[0] == "labels":
        return _rename_label(ctx, box, segments[1], body)
    if method == "POST" and len(segments) == 3 and segments[0] == "messages" and segments[2] == "modify":
        return _modify(ctx, box, [segments[1]], body, single=True)
    if method == "POST" and segments == ["messages", "batchModify"]:
        return _modify(ctx, box, (body or {}).get("ids"), body, single=False)
    if method == "POST" and segments == ["messages", "batchDelete"]:
        return _batch_delete(ctx, box, body)
    if method == "POST" and len(segments) == 3 and segments[0] == "messages" and segments[2] == "trash":
        return _modify(ctx, box, [segments[1]], {"addLabelIds": ["TRASH"], "removeLabelIds": ["INBOX"]}, single=True)
    if method == "DELETE" and len(segments) == 2 and segments[0] == "messages":
        if box["messages"].pop(segments[1], None) is None:
            return gmail_routes._error(ctx, 404, "Requested entity was not found.", "notFound")
        return Response(204)
    return None


def _raw_bytes(ctx, raw):
    """The bytes of a base64url "raw" text, padded or not; None (and the refusal noted) when it is not one."""
    if not isinstance(raw, str) or not re.fullmatch(r"[A-Za-z0-9_-]*={0,2}", raw):
        return None
    try:
        return base64.urlsafe_b64decode(raw + "=" * (-len(raw.rstrip("=")) % 4))
    except ValueError:
        return None


def _headers_of(raw):
    text = raw.decode("utf-8", "replace")
    head = text.split("\r\n\r\n", 1)[0]
    headers = []
    for line in head.split("\r\n"):
        if line[:1] in (" ", "\t") and headers:
            headers[-1]["value"] += " " + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            headers.append({"name": name, "value": value.strip()})
    return headers


def _new_message(box, raw, labels, thread_id):
    index = len(box["messages"]) + len(box.setdefault("sent", []))
    message_id = f"w{box['history_id']:06d}{index:04d}"
    record = {"id": message_id, "threadId": thread_id or "t" + message_id, "labelIds": labels, "snippet": "",
              "sizeEstimate": len(raw), "internalDate": str(int(time.time() * 1000)), "headers": _headers_of(raw),
              "raw": raw.decode("utf-8", "replace"), "parts": []}
    box["messages"][message_id] = record
    return record


def _save_draft(ctx, box, draft_id, body):
    message = (body or {}).get("message")
    if not isinstance(message, dict):
        return gmail_routes._error(ctx, 400, "Missing draft message", "invalidArgument")
    raw = _raw_bytes(ctx, message.get("raw"))
    if raw is None:
        return gmail_routes._error(ctx, 400, "Invalid raw message", "invalidArgument")
    if draft_id is not None and draft_id not in box["drafts"]:
        return gmail_routes._error(ctx, 404, "Requested entity was not found.", "notFound")
    if draft_id is not None:
        old = box["drafts"][draft_id].get("message_id")
        box["messages"].pop(old, None)
    else:
        draft_id = f"r{box['history_id']:08d}"
    record = _new_message(box, raw, ["DRAFT"], message.get("threadId"))
    box["drafts"][draft_id] = {"message_id": record["id"], "raw": record["raw"]}
    ctx.entry["gmail_draft"] = draft_id
    return json_response(200, {"id": draft_id, "message": {"id": record["id"], "threadId": record["threadId"],
                                                           "labelIds": ["DRAFT"]}})


def _send(ctx, box, body):
    raw = _raw_bytes(ctx, (body or {}).get("raw"))
    if raw is None:
        return gmail_routes._error(ctx, 400, "Invalid raw message", "invalidArgument")
    if raw and (body or {}).get("raw", "").endswith("="):
        return gmail_routes._error(ctx, 400, "raw must be unpadded in this fake", "invalidArgument")
    record = _new_message(box, raw, ["SENT"], (body or {}).get("threadId"))
    box.setdefault("sent", []).append(record["id"])
    gmail_routes._record(box, "messagesAdded", record["id"])
    return json_response(200, {"id": record["id"], "threadId": record["threadId"], "labelIds": ["SENT"]})


def _label_name(ctx, body):
    name = (body or {}).get("name")
    if not isinstance(name, str) or not name.strip():
        return None
    return name


def _create_label(ctx, box, body):
    name = _label_name(ctx, body)
    if name is None:
        return gmail_routes._error(ctx, 400, "Invalid label name", "invalidArgument")
    if any(label["name"].lower() == name.lower() for label in box["labels"]):
        return gmail_routes._error(ctx, 409, "Label name exists or conflicts", "duplicate")
    label = {"id": f"Label_{len(box['labels']) + 1}", "name": name, "type": "user"}
    box["labels"].append(label)
    return json_response(200, label)


def _rename_label(ctx, box, label_id, body):
    name = _label_name(ctx, body)
    if name is None:
        return gmail_routes._error(ctx, 400, "Invalid label name", "invalidArgument")
    label = next((item for item in box["labels"] if item["id"] == label_id), None)
    if label is None:
        return gmail_routes._error(ctx, 404, "Requested entity was not found.", "notFound")
    if label.get("type") == "system":
        return gmail_routes._error(ctx, 400, "Invalid label", "invalidArgument")
    if any(item["name"].lower() == name.lower() and item is not label for item in box["labels"]):
        return gmail_routes._error(ctx, 409, "Label name exists or conflicts", "duplicate")
    label["name"] = name
    return json_response(200, label)


def _ids_of(ctx, ids):
    if not isinstance(ids, list) or not all(isinstance(item, str) for item in ids):
        return None, gmail_routes._error(ctx, 400, "ids must be a list of ids", "invalidArgument")
    if len(ids) > BATCH_LIMIT:
        return None, gmail_routes._error(ctx, 400, f"Too many ids: {len(ids)} > {BATCH_LIMIT}", "invalidArgument")
    return ids, None


def _modify(ctx, box, ids, body, single):
    ids, refused = _ids_of(ctx, ids)
    if refused:
        return refused
    body = body or {}
    add, remove = body.get("addLabelIds", []), body.get("removeLabelIds", [])
    known = {label["id"] for label in box["labels"]}
    if not all(isinstance(label, str) and label in known for label in add + remove):
        return gmail_routes._error(ctx, 400, "Invalid label: " + ",".join(map(str, add + remove)), "invalidArgument")
    missing = [item for item in ids if item not in box["messages"]]
    if single and missing:
        return gmail_routes._error(ctx, 404, "Requested entity was not found.", "notFound")
    for item in ids:
        message = box["messages"].get(item)
        if message is None:
            continue  # a batch skips ids it does not know, as Gmail does
        labels = [label for label in message["labelIds"] if label not in remove]
        labels += [label for label in add if label not in labels]
        message["labelIds"] = labels
    if single:
        message = box["messages"][ids[0]]
        return json_response(200, {"id": message["id"], "threadId": message["threadId"], "labelIds": message["labelIds"]})
    return Response(204)


def _batch_delete(ctx, box, body):
    ids, refused = _ids_of(ctx, (body or {}).get("ids"))
    if refused:
        return refused
    for item in ids:
        box["messages"].pop(item, None)
    return Response(204)

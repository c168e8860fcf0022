"""The Gmail API of the accounts the fake signed in, mounted under "/google/gmail/v1/users/me": profile, message
pages with their search terms (words, phrases, operators and {...} groups, as the q of the real API), metadata and raw reads, labels and deletions, the send-as addresses, each behind a Bearer token the fake
issued (Google sign-in or obtainAccessToken). A test fills a mailbox with POST /__fake/gmail/mailbox and reads it
back with GET /__fake/gmail/state; refusals, delays and hangs come from the fake's scripts as on every route."""
import base64
import datetime
import re
import urllib.parse

from responses import Response, json_response

PREFIX = "/gmail/v1/users/me"
SYSTEM_LABELS = ["INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "UNREAD", "STARRED", "IMPORTANT", "CHAT",
                 "CATEGORY_PERSONAL", "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES", "CATEGORY_FORUMS"]
MAX_PAGE = 500


def fresh_mailbox():
    return {"messages": {}, "labels": [{"id": name, "name": name, "type": "system"} for name in SYSTEM_LABELS],
            "history_id": 1000, "drafts": {}, "history": [], "history_floor": 0, "omit_history_id": False,
            "send_as": []}


def _mailbox(state, email):
    """The mailbox of an address, made empty on first use. Called under the state's lock."""
    boxes = state.google.setdefault("gmail", {})
    return boxes.setdefault(email.lower(), fresh_mailbox())


def _owner(ctx):
    """The address of the request's Bearer token, or None."""
    scheme, _, token = (ctx.header("Authorization") or "").partition(" ")
    if scheme != "Bearer" or not token:
        return None
    with ctx.state.lock:
        record = ctx.state.google["tokens"].get(token)
    return record["email"] if record else None


def _error(ctx, status, message, reason):
    ctx.entry["error"] = message
    return json_response(status, {"error": {"code": status, "message": message,
                                            "errors": [{"message": message, "domain": "global", "reason": reason}]}})


def route(ctx, path):
    email = _owner(ctx)
    if email is None:
        return _error(ctx, 401, "Request had invalid authentication credentials.", "authError")
    query = urllib.parse.parse_qs(ctx.query, keep_blank_values=True)
    segments = [urllib.parse.unquote(piece) for piece in path.strip("/").split("/")] if path.strip("/") else []
    with ctx.state.lock:
        box = _mailbox(ctx.state, email)
        if ctx.method == "GET" and segments == ["profile"]:
            return json_response(200, {"emailAddress": email, "messagesTotal": len(box["messages"]),
                                       "threadsTotal": len({m["threadId"] for m in box["messages"].values()}),
                                       "historyId": str(box["history_id"])})
        if ctx.method == "GET" and segments == ["messages"]:
            return _list(ctx, box, query)
        if ctx.method == "GET" and len(segments) == 2 and segments[0] == "messages":
            return _get(ctx, box, segments[1], query)
        if ctx.method == "GET" and segments == ["labels"]:
            return json_response(200, {"labels": box["labels"]})
        if ctx.method == "GET" and segments == ["settings", "sendAs"]:
            return json_response(200, {"sendAs": box["send_as"]})
        if ctx.method == "GET" and segments == ["history"]:
            return _history(ctx, box, query)
        if ctx.method == "DELETE" and len(segments) == 2 and segments[0] in ("labels", "drafts"):
            return _delete(ctx, box, segments[0], segments[1])
    return _error(ctx, 404, f"no gmail route {ctx.method} {path}", "notFound")


_TOKEN = re.compile(r'\s*(\{|\}|(?:[A-Za-z_]+:)?"[^"]*"|[^\s{}]+)')


def _terms(q):
    """The query as Gmail reads it: quoted phrases and bare words, name:value and name:"phrase" operators, and
    {...} groups of which any one term may hold; every other term must hold. Each term is (name, value), the
    name empty for a word of the text; a group is ("{}", [terms])."""
    terms, groups = [], []
    for match in _TOKEN.finditer(q or ""):
        token = match.group(1)
        if token == "{":
            groups.append(terms)
            terms = []
            continue
        if token == "}":
            if groups:
                inner, terms = terms, groups.pop()
                terms.append(("{}", inner))
            continue
        name, colon, value = token.partition(":")
        if not colon or name.startswith('"'):
            name, value = "", token
        terms.append((name.lower(), value.strip('"')))
    while groups:
        inner, terms = terms, groups.pop()
        terms.append(("{}", inner))
    return terms


def _instant(value):
    if re.fullmatch(r"\d+", value):
        return int(value) * 1000
    day = datetime.datetime.strptime(value, "%Y/%m/%d").replace(tzinfo=datetime.timezone.utc)
    return int(day.timestamp() * 1000)


def _header(message, name):
    return " ".join(h["value"] for h in message["headers"] if h["name"].lower() == name)


def _raw_header(message, name):
    head = message["raw"].split("\r\n\r\n", 1)[0]
    found = re.search(rf"^{name}:(.*)$", head, re.IGNORECASE | re.MULTILINE)
    return found.group(1).strip() if found else ""


def _has_phrase(text, phrase):
    """Gmail matches whole words, ignoring case."""
    words = phrase.split()
    if not words:
        return True
    pattern = r"(?<!\w)" + r"\W+".join(re.escape(w) for w in words) + r"(?!\w)"
    return re.search(pattern, text, re.IGNORECASE) is not None


_CATEGORIES = {"primary": "CATEGORY_PERSONAL", "social": "CATEGORY_SOCIAL", "promotions": "CATEGORY_PROMOTIONS",
               "updates": "CATEGORY_UPDATES", "forums": "CATEGORY_FORUMS"}
_STATES = {"unread": ("UNREAD", True), "read": ("UNREAD", False), "starred": ("STARRED", True),
           "important": ("IMPORTANT", True)}


def _term_holds(message, name, value, now_ms):
    date = int(message["internalDate"])
    labels = set(message["labelIds"])
    if name == "{}":
        return any(_term_holds(message, n, v, now_ms) for n, v in value)
    if name == "":
        text = " ".join([_header(message, "subject"), _header(message, "from"), _raw_header(message, "to"),
                         message.get("snippet", ""), message["raw"]])
        return _has_phrase(text, value)
    if name == "subject":
        return _has_phrase(_header(message, "subject"), value)
    if name in ("from", "to"):
        field = _header(message, name) or _raw_header(message, name)
        return value.lower() in field.lower()
    if name == "newer_than":
        return date >= now_ms - int(value.rstrip("d")) * 86400 * 1000
    if name == "before":
        return date < _instant(value)
    if name == "after":
        return date >= _instant(value)
    if name == "is" and value.lower() in _STATES:
        label, present = _STATES[value.lower()]
        return (label in labels) == present
    if name == "in":
        return value.upper() in labels or value.lower() == "anywhere"
    if name == "label":
        return value in labels or value.upper() in labels
    if name == "category":
        return _CATEGORIES.get(value.lower()) in labels
    # An operator the fake does not know is read as words, as Gmail reads an unknown operator.
    return _has_phrase(message["raw"], f"{name}:{value}")


def _matches(message, terms, now_ms):
    return all(_term_holds(message, name, value, now_ms) for name, value in terms)


def _list(ctx, box, query):
    try:
        size = int(query.get("maxResults", ["100"])[0])
        start = int(query.get("pageToken", ["0"])[0] or 0)
    except ValueError:
        return _error(ctx, 400, "Invalid value", "invalidArgument")
    size = max(1, min(size, MAX_PAGE))
    spam_trash = query.get("includeSpamTrash", ["false"])[0] == "true"
    terms = _terms(query.get("q", [""])[0])
    now_ms = int(datetime.datetime.now(datetime.timezone.utc).timestamp() * 1000)
    label_ids = set(query.get("labelIds", []))
    found = [m for m in box["messages"].values()
             if (spam_trash or not {"SPAM", "TRASH"} & set(m["labelIds"])) and label_ids <= set(m["labelIds"])
             and _matches(m, terms, now_ms)]
    found.sort(key=lambda m: (-int(m["internalDate"]), m["id"]))
    page = found[start:start + size]
    answer = {"resultSizeEstimate": len(found)}
    if page:
        answer["messages"] = [{"id": m["id"], "threadId": m["threadId"]} for m in page]
    if start + size < len(found):
        answer["nextPageToken"] = str(start + size)
    return json_response(200, answer)


def _history(ctx, box, query):
    """The records after startHistoryId, oldest first, maxResults a page; 404 below the floor the mailbox still
    keeps; "historyId" left out when the mailbox says so."""
    try:
        start = int(query.get("startHistoryId", [""])[0])
        size = int(query.get("maxResults", ["100"])[0])
        offset = int(query.get("pageToken", ["0"])[0] or 0)
    except ValueError:
        return _error(ctx, 400, "Invalid startHistoryId", "invalidArgument")
    if start < box["history_floor"]:
        return _error(ctx, 404, "Requested entity was not found.", "notFound")
    wanted = set(query.get("historyTypes", [])) or {"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"}
    kinds = {"messageAdded": "messagesAdded", "messageDeleted": "messagesDeleted", "labelAdded": "labelsAdded",
             "labelRemoved": "labelsRemoved"}
    members = {kinds[name] for name in wanted if name in kinds}
    after = [record for record in box["history"] if record["id"] > start and record["kind"] in members]
    size = max(1, min(size, MAX_PAGE))
    page = after[offset:offset + size]
    answer = {}
    if page:
        answer["history"] = [{"id": str(record["id"]), record["kind"]: [{"message": {"id": record["message"]}}]}
                             for record in page]
    if offset + size < len(after):
        answer["nextPageToken"] = str(offset + size)
    if not box["omit_history_id"]:
        answer["historyId"] = str(box["history_id"])
    return json_response(200, answer)


def _record(box, kind, message_id):
    box["history_id"] += 1
    box["history"].append({"id": box["history_id"], "kind": kind, "message": message_id})


def _get(ctx, box, message_id, query):
    message = box["messages"].get(message_id)
    if message is None:
        return _error(ctx, 404, "Requested entity was not found.", "notFound")
    form = query.get("format", ["full"])[0]
    if form == "raw":
        raw = base64.urlsafe_b64encode(message["raw"].encode("utf-8")).decode("ascii")
        return json_response(200, {"id": message["id"], "threadId": message["threadId"],
                                   "labelIds": message["labelIds"], "raw": raw})
    if form != "metadata":
        return _error(ctx, 400, f"format {form} not served by the fake", "invalidArgument")
    wanted = {name.lower() for name in query.get("metadataHeaders", [])}
    headers = [h for h in message["headers"] if h["name"].lower() in wanted]
    answer = {key: message[key] for key in ("id", "threadId", "labelIds", "snippet", "sizeEstimate", "internalDate")}
    answer["payload"] = {"mimeType": message.get("mimeType", "text/plain"), "filename": "", "headers": headers,
                         "parts": message.get("parts", [])}
    return json_response(200, answer)


def _delete(ctx, box, kind, item_id):
    if kind == "labels":
        kept = [label for label in box["labels"] if label["id"] != item_id or label.get("type") == "system"]
        if len(kept) == len(box["labels"]):
            return _error(ctx, 404, "Requested entity was not found.", "notFound")
        box["labels"] = kept
    else:
        if box["drafts"].pop(item_id, None) is None:
            return _error(ctx, 404, "Requested entity was not found.", "notFound")
    box["history_id"] += 1
    return Response(204)


# ---- control ----

def _message(record, index):
    """A stored message from a control record; missing members get plain defaults."""
    message_id = record.get("id") or f"m{index:08x}"
    raw = record.get("raw") or (f"Subject: {record.get('subject', 'message ' + message_id)}\r\n"
                                f"From: {record.get('from', 'sender@example.com')}\r\n\r\nbody of {message_id}\r\n")
    headers = record.get("headers") or [{"name": "Subject", "value": record.get("subject", "message " + message_id)},
                                        {"name": "From", "value": record.get("from", "sender@example.com")}]
    return {"id": message_id, "threadId": record.get("threadId", "t" + message_id),
            "labelIds": list(record.get("labelIds", ["INBOX"])), "snippet": record.get("snippet", ""),
            "sizeEstimate": int(record.get("sizeEstimate", len(raw))),
            "internalDate": str(record.get("internalDate", 0)), "headers": headers, "raw": raw,
            "parts": record.get("parts", [])}


def set_mailbox(state, body):
    """{"email", "messages": [...], "labels": [...] (user labels added to the system ones), "history_id",
    "send_as": [...] (the settings/sendAs records as Gmail answers them)}:
    the mailbox replaced; with "append": true the messages join the mailbox as it is, without history records
    (a large mailbox sent in parts)."""
    email = body["email"]
    with state.lock:
        boxes = state.google.setdefault("gmail", {})
        box = boxes.get(email.lower()) if body.get("append") else None
        if box is None:
            box = fresh_mailbox()
            box["labels"] += [dict(label, type=label.get("type", "user")) for label in body.get("labels", [])]
            box["drafts"] = {draft_id: {} for draft_id in body.get("drafts", [])}
        if "send_as" in body:
            box["send_as"] = list(body["send_as"])
        start = len(box["messages"])
        for index, record in enumerate(body.get("messages", [])):
            message = _message(record, start + index)
            box["messages"][message["id"]] = message
        box["history_id"] = int(body.get("history_id", box["history_id"]))
        boxes[email.lower()] = box
    return None


def apply_change(state, body):
    """{"email", "add": [records], "delete": [ids], "relabel": {id: [labels]}}: each change raises the history id
    and is recorded, in that order."""
    with state.lock:
        box = _mailbox(state, body["email"])
        start = len(box["messages"])
        for index, record in enumerate(body.get("add", [])):
            message = _message(record, start + index)
            box["messages"][message["id"]] = message
            _record(box, "messagesAdded", message["id"])
        for message_id in body.get("delete", []):
            box["messages"].pop(message_id, None)
            _record(box, "messagesDeleted", message_id)
        for message_id, labels in body.get("relabel", {}).items():
            message = box["messages"].get(message_id)
            if message is None:
                continue
            added = [label for label in labels if label not in message["labelIds"]]
            message["labelIds"] = list(labels)
            _record(box, "labelsAdded" if added else "labelsRemoved", message_id)
    return {"history_id": box["history_id"]}


def set_history(state, body):
    """{"email", "expire": true (every stored cursor falls below the floor), "floor", "omit_history_id"}."""
    with state.lock:
        box = _mailbox(state, body["email"])
        if body.get("expire"):
            box["history_floor"] = box["history_id"] + 1
        if "floor" in body:
            box["history_floor"] = int(body["floor"])
        if "omit_history_id" in body:
            box["omit_history_id"] = bool(body["omit_history_id"])
    return None


def mailbox_state(state, query):
    email = (query.get("email") or [""])[0]
    with state.lock:
        box = state.google.get("gmail", {}).get(email.lower())
        if box is None:
            return {"exists": False}
        return {"exists": True, "history_id": box["history_id"], "labels": box["labels"],
                "drafts": sorted(box["drafts"]),
                "messages": {mid: {"labelIds": m["labelIds"], "threadId": m["threadId"]}
                             for mid, m in box["messages"].items()}}

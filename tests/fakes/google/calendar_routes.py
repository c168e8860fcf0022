"""Google Calendar v3 of the accounts the fake signed in, mounted under "/google/calendar/v3": the calendar list,
event listings by sync token or time window (expired tokens answer 410), single reads, inserts under a client's id
(409 when taken), patches and deletes honouring If-Match (412), moves and instances; a Meet create request may
be left pending until the event has been read alone a few times. Each change bumps the
calendar's sequence; a sync token is the sequence it was issued at. A test seeds calendars and events with
POST /__fake/gcal/seed (with "generate" for many events at once), changes them as another client would with
POST /__fake/gcal/change, expires the tokens with POST /__fake/gcal/expire and reads everything back with
GET /__fake/gcal/state. An event seeded with "_unlisted" is an unmodified instance of a series: it is read, patched
and listed among the series' instances, but in no other listing until a patch makes it an exception. An account seeded with "patch_hold_ms" stores a patch and only answers it that much later (a client that
dies in between has been answered by Google without knowing it). Refusals, delays and hangs come from the fake's
scripts as on every route."""
import copy
import json
import time
import urllib.parse

from responses import Response, json_response

PREFIX = "/calendar/v3"
MAX_PAGE = 250


def _account(state, email):
    """The calendars of an address, made empty on first use. Called under the state's lock."""
    accounts = state.google.setdefault("gcal", {})
    return accounts.setdefault(email.lower(), {"calendars": [], "events": {}, "seq": 0, "token_floor": 0})


def _owner(ctx):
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


def _bump(account, event):
    account["seq"] += 1
    event["_seq"] = account["seq"]
    event["etag"] = '"%d"' % account["seq"]
    return event


def _public(event):
    return {k: v for k, v in event.items() if not k.startswith("_")}


def route(ctx, path):
    response = _route(ctx, path)
    hold = getattr(ctx, "gcal_hold_ms", 0)
    if hold:
        time.sleep(hold / 1000)
    return response


def _route(ctx, path):
    email = _owner(ctx)
    if email is None:
        return _error(ctx, 401, "Request had invalid authentication credentials.", "authError")
    query = {k: v[0] for k, v in urllib.parse.parse_qs(ctx.query, keep_blank_values=True).items()}
    segments = [urllib.parse.unquote(piece) for piece in path.strip("/").split("/")] if path.strip("/") else []
    with ctx.state.lock:
        account = _account(ctx.state, email)
        if ctx.method == "GET" and segments == ["users", "me", "calendarList"]:
            return _calendar_list(ctx, account, query)
        if len(segments) >= 3 and segments[0] == "calendars" and segments[2] == "events":
            calendar = segments[1]
            if calendar not in account["events"]:
                return _error(ctx, 404, "Not Found", "notFound")
            events = account["events"][calendar]
            rest = segments[3:]
            if ctx.method == "GET" and not rest:
                return _list(ctx, account, events, query)
            if ctx.method == "POST" and not rest:
                return _insert(ctx, account, events)
            if len(rest) == 1 and ctx.method == "GET":
                found = events.get(rest[0])
                if found:
                    _read_conference(account, found)
                return json_response(200, _public(found)) if found else _error(ctx, 404, "Not Found", "notFound")
            if len(rest) == 1 and ctx.method == "PATCH":
                ctx.gcal_hold_ms = int(account.get("patch_hold_ms", 0))
                return _patch(ctx, account, events, rest[0])
            if len(rest) == 1 and ctx.method == "DELETE":
                return _delete(ctx, account, events, rest[0])
            if len(rest) == 2 and rest[1] == "move" and ctx.method == "POST":
                return _move(ctx, account, calendar, rest[0], query)
            if len(rest) == 2 and rest[1] == "instances" and ctx.method == "GET":
                items = [_public(e) for e in events.values() if e.get("recurringEventId") == rest[0]]
                return json_response(200, {"items": items})
    return _error(ctx, 404, f"no calendar route {ctx.method} {path}", "notFound")


def _page(items, query):
    try:
        size = max(1, min(int(query.get("maxResults", MAX_PAGE)), MAX_PAGE))
        start = int(query.get("pageToken", "0") or 0)
    except ValueError:
        return None, None
    page = items[start:start + size]
    return page, (str(start + size) if start + size < len(items) else None)


def _calendar_list(ctx, account, query):
    page, more = _page(account["calendars"], query)
    if page is None:
        return _error(ctx, 400, "Invalid value", "invalidArgument")
    answer = {"items": page}
    if more:
        answer["nextPageToken"] = more
    return json_response(200, answer)


def _list(ctx, account, events, query):
    if "iCalUID" in query:
        items = [_public(e) for e in events.values()
                 if e.get("_ical_uid", e["id"]) == query["iCalUID"] and not e.get("_unlisted")]
        return json_response(200, {"items": items})
    floor = 0
    if "syncToken" in query:
        token = query["syncToken"]
        if not token.startswith("st-") or int(token[3:]) < account["token_floor"]:
            return _error(ctx, 410, "Sync token is no longer valid, a full sync is required.", "fullSyncRequired")
        floor = int(token[3:])
    # Pages carry "<offset>:<sequence at the first page>", so the token the last page gives covers the listing.
    offset, _, issued = query.get("pageToken", "").partition(":")
    issued = int(issued) if issued.isdigit() else account["seq"]
    changed = sorted((e for e in events.values() if e["_seq"] > floor and not e.get("_unlisted")
                      and (floor or e.get("status") != "cancelled")),
                     key=lambda e: (e["_seq"], e["id"]))
    query = dict(query, pageToken=offset or "0")
    page, more = _page(changed, query)
    if page is None:
        return _error(ctx, 400, "Invalid value", "invalidArgument")
    answer = {"items": [_public(e) for e in page]}
    if more:
        answer["nextPageToken"] = "%s:%d" % (more, issued)
    else:
        answer["nextSyncToken"] = "st-%d" % issued
    return json_response(200, answer)


def _body(ctx):
    try:
        return json.loads(ctx.body.decode("utf-8")) if ctx.body else {}
    except ValueError:
        return None


def _insert(ctx, account, events):
    body = _body(ctx)
    if not isinstance(body, dict):
        return _error(ctx, 400, "Bad Request", "badRequest")
    event_id = body.get("id") or "srv%d" % (account["seq"] + 1)
    if event_id in events:
        return _error(ctx, 409, "The requested identifier already exists.", "duplicate")
    event = dict(body, id=event_id, status=body.get("status", "confirmed"))
    _request_conference(account, event)
    events[event_id] = _bump(account, event)
    ctx.entry["inserted"] = event_id
    return json_response(200, _public(event))


def _request_conference(account, event):
    """A Meet create request in a write, when the account was seeded with "meet_pending_reads": Google answers it as
    pending and creates the conference after that many single reads of the event. Otherwise the request is kept as
    written."""
    reads = int(account.get("meet_pending_reads", 0))
    request = (event.get("conferenceData") or {}).get("createRequest")
    if reads <= 0 or not isinstance(request, dict) or "status" in request:
        return
    event["conferenceData"] = {"createRequest": dict(request, status={"statusCode": "pending"}),
                               "conferenceSolution": {"key": {"type": "hangoutsMeet"}}}
    event["_meet_reads"] = reads


def _read_conference(account, event):
    if "_meet_reads" not in event:
        return
    event["_meet_reads"] -= 1
    if event["_meet_reads"] > 0:
        return
    del event["_meet_reads"]
    code = event["id"][:3] + "-" + event["id"][3:7] + "-" + event["id"][7:10]
    link = "https://meet.example/" + code
    request = event["conferenceData"]["createRequest"]
    event["conferenceData"] = {"createRequest": dict(request, status={"statusCode": "success"}),
                               "conferenceSolution": {"key": {"type": "hangoutsMeet"}}, "conferenceId": code,
                               "entryPoints": [{"entryPointType": "video", "uri": link}]}
    event["hangoutLink"] = link
    _bump(account, event)


def _matches_if_match(ctx, event):
    wanted = ctx.header("If-Match")
    return wanted is None or wanted == "*" or wanted == event["etag"]


def _patch(ctx, account, events, event_id):
    event = events.get(event_id)
    if event is None:
        return _error(ctx, 404, "Not Found", "notFound")
    if not _matches_if_match(ctx, event):
        return _error(ctx, 412, "Precondition Failed", "conditionNotMet")
    body = _body(ctx)
    if not isinstance(body, dict):
        return _error(ctx, 400, "Bad Request", "badRequest")
    for key, value in body.items():
        if value is None:
            event.pop(key, None)
        else:
            event[key] = value
    event.pop("_unlisted", None)
    _request_conference(account, event)
    _bump(account, event)
    return json_response(200, _public(event))


def _delete(ctx, account, events, event_id):
    event = events.get(event_id)
    if event is None:
        return _error(ctx, 404, "Not Found", "notFound")
    if event.get("status") == "cancelled":
        return _error(ctx, 410, "Resource has been deleted", "deleted")
    if not _matches_if_match(ctx, event):
        return _error(ctx, 412, "Precondition Failed", "conditionNotMet")
    event["status"] = "cancelled"
    _bump(account, event)
    return Response(204, b"")


def _move(ctx, account, calendar, event_id, query):
    target = query.get("destination")
    event = account["events"][calendar].get(event_id)
    if event is None or target not in account["events"]:
        return _error(ctx, 404, "Not Found", "notFound")
    # With "move_new_ids" seeded, Google hands the moved series a new id (the old one with "m"); its exceptions go
    # along, their ids and recurringEventId following.
    new_id = event_id + "m" if account.get("move_new_ids") else event_id
    series = [(event_id, event)] + [(i, e) for i, e in account["events"][calendar].items()
                                    if e.get("recurringEventId") == event_id]
    answer = None
    for old_id, item in series:
        moved = copy.deepcopy(item)
        moved["id"] = new_id + old_id[len(event_id):]
        if "recurringEventId" in moved:
            moved["recurringEventId"] = new_id
        item["status"] = "cancelled"
        _bump(account, item)
        account["events"][target][moved["id"]] = _bump(account, moved)
        answer = answer or moved
    return json_response(200, _public(answer))


def seed(state, body):
    """{"email", "calendars": [calendarList entries], "events": {calendar id: [events]}, "generate": {calendar id:
    {"count", "prefix", "zone", "start"}}, "append", "meet_pending_reads", "move_new_ids", "patch_hold_ms"}: the account
    replaced (or, with "append", added to)."""
    with state.lock:
        accounts = state.google.setdefault("gcal", {})
        if not body.get("append"):
            accounts.pop(body["email"].lower(), None)
        account = _account(state, body["email"])
        if "move_new_ids" in body:
            account["move_new_ids"] = bool(body["move_new_ids"])
        if "meet_pending_reads" in body:
            account["meet_pending_reads"] = int(body["meet_pending_reads"])
        if "patch_hold_ms" in body:
            account["patch_hold_ms"] = int(body["patch_hold_ms"])
        for entry in body.get("calendars", []):
            account["calendars"] = [c for c in account["calendars"] if c["id"] != entry["id"]] + [entry]
            account["events"].setdefault(entry["id"], {})
        for calendar, items in body.get("events", {}).items():
            for item in items:
                account["events"].setdefault(calendar, {})[item["id"]] = _bump(account, dict(item))
        for calendar, spec in body.get("generate", {}).items():
            _generate(account, calendar, spec)


def _generate(account, calendar, spec):
    import datetime
    events = account["events"].setdefault(calendar, {})
    if "start" in spec:
        start = datetime.datetime.fromisoformat(spec["start"])
    else:  # thirty days back, on the hour: every event inside the listing window
        now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        start = now - datetime.timedelta(days=30)
    zones = spec.get("zones", ["UTC"])
    weekly = int(spec.get("weekly", 0))
    for i in range(int(spec["count"])):
        at = start + datetime.timedelta(minutes=i * int(spec.get("step_minutes", 420)))
        event = {"id": "%s%d" % (spec.get("prefix", "gen"), i), "status": "confirmed", "summary": "Event %d" % i,
                 "start": {"dateTime": at.isoformat(), "timeZone": zones[i % len(zones)]},
                 "end": {"dateTime": (at + datetime.timedelta(hours=1)).isoformat(), "timeZone": zones[i % len(zones)]}}
        if i < weekly:
            event["recurrence"] = ["RRULE:FREQ=WEEKLY;COUNT=20"]
        events[event["id"]] = _bump(account, event)
    for i in range(int(spec.get("exceptions", 0))):
        master = events["%s%d" % (spec.get("prefix", "gen"), i)]
        original = datetime.datetime.fromisoformat(master["start"]["dateTime"]) + datetime.timedelta(days=7)
        moved = original + datetime.timedelta(hours=2)
        zone = master["start"]["timeZone"]
        exception = {"id": "%s_%s" % (master["id"], original.strftime("%Y%m%dT%H%M%SZ")), "status": "confirmed",
                     "recurringEventId": master["id"], "summary": "Moved %d" % i,
                     "originalStartTime": {"dateTime": original.isoformat(), "timeZone": zone},
                     "start": {"dateTime": moved.isoformat(), "timeZone": zone},
                     "end": {"dateTime": (moved + datetime.timedelta(hours=1)).isoformat(), "timeZone": zone}}
        events[exception["id"]] = _bump(account, exception)


def change(state, body):
    """{"email", "calendar", "event"}: the event written as another client would (a status "cancelled" cancels)."""
    with state.lock:
        account = _account(state, body["email"])
        events = account["events"].setdefault(body["calendar"], {})
        event = dict(events.get(body["event"]["id"], {}), **body["event"])
        events[event["id"]] = _bump(account, event)
        return _public(event)


def expire(state, body):
    """{"email"}: every sync token issued so far answers 410."""
    with state.lock:
        account = _account(state, body["email"])
        account["seq"] += 1
        account["token_floor"] = account["seq"]


def account_state(state, query):
    email = (query.get("email") or [""])[0]
    with state.lock:
        account = _account(state, email)
        return {"calendars": account["calendars"],
                "events": {c: {i: _public(e) for i, e in ev.items()} for c, ev in account["events"].items()}}

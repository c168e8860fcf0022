"""Calendars a test seeds under the DAV fake's home set, served as a CalDAV server serves them:

  PROPFIND   the home set (Depth 0 or 1: the home, then each calendar), a calendar (Depth 0, or 1 with its
             resources); only the properties asked for, the unknown ones in a 404 propstat
  REPORT     calendar-query on a calendar (Depth 1), or on the home set with Depth infinity, which searches every
             calendar below it; comp-filter and prop-filter with text-match (a substring match, "i;unicode-casemap"
             ignoring case, negate-condition honoured); any other filter is refused (403 supported-filter);
             calendar-multiget on a calendar (a 404 response for an href it does not hold); with
             POST /__fake/dav/home_queries {"status"} a calendar-query on the home set is answered with that
             status (403: the user may not search the home), 0 or none answering it again
  GET, HEAD  a resource with its ETag
  PUT        under If-Match (412 when it is not the current ETag) or If-None-Match "*" (412 when it exists); 201 or
             204 with the new ETag; a body that is no VCALENDAR: 400; a calendar that is not there: 409
  DELETE     under If-Match; 204; a resource that is not there: 404
  MOVE       a resource to the Destination in a seeded calendar, its text and ETag kept; 201; a source that is not
             there: 404; a taken destination under Overwrite "F": 412

The scheduling inbox (/dav/inbox/user/) names the calendar seeded as "default" (its name) as the user's default
calendar (schedule-default-calendar-URL); without one it names none. Seeded with "boxes_in_home", the inbox and an
outbox sit in the home set (inbox/, outbox/), typed as calendars too, as some servers list them. Seeded with
"home_refuses_queries", the home set answers a calendar-query REPORT 403 (supported-report), as a server that runs the
reports on calendar collections only; POST /__fake/dav/home_queries {"status"} sets that answer's status later (0:
the home answers the query again). POST /__fake/dav/uid_search {"calendar", "status"} makes a calendar answer a
calendar-query that searches by UID (there, or through the home set) with that status, its listings still answered.

A resource seeded with "no_data" answers its calendar-data in a 404 propstat, as a server does for data the user may
not read. A calendar seeded with "sync_collection" ({"hold": seconds}) also answers sync-collection REPORTs: every
resource's ETag and a token without one, and no change for its current token (an older one is refused with 403
valid-sync-token); its first listing without a token is held for "hold" seconds, as a server that builds its change
history then, and the state says "history": "building" meanwhile ("built" after). Its "refusals" ([{"status",
"precondition"}]) answer the listings without a token first, one each, in order: the status, with a DAV:error body
naming the precondition (a DAV: element) when one is given. A calendar seeded with "failing_queries": STATUS answers
every calendar-query REPORT on it with that status. A calendar's "versions" name the properties that tell its version
(of "getetag", "getctag", "sync-token"; getetag and getctag unless given), as servers give one, two or all three; its
"version_from" words that version and its resources' ETags as some server does (dav_versions). Control: POST
/__fake/dav/seed {"calendars": [{"name", "displayname", "components", "privileges" (the current user's, by local
name; "read" and "write" unless given), "resources": [{"name", "data", "no_data"}]}]} replaces the calendars,
"default" names the default one; GET /__fake/dav/state lists them with each resource's ETag and data. Without seeded
calendars nothing here answers, and the discovery answers of dav_routes stand. Every write carried out and every text
handed out whole is recorded in dav_history, which also plays another client's edits.

POST /__fake/dav/hold_multiget {"uid", "max_s"} holds the next calendar-multiget that hands out a resource holding
that UID: it is read at once, and its answer (the resource as it was then) goes out once a write of that resource
that arrived after it has been answered 2xx (a PUT or DELETE; "max_s", 10 unless given, bounds the wait; no "uid"
takes the hold off). GET /__fake/dav/hold_multiget says whether one is armed and which resource a held one waits on."""
import itertools
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote, unquote, urlsplit

import dav_history
import dav_rewrite
import dav_versions
from responses import Response

HOME = "/dav/home/user/"
INBOX = "/dav/inbox/user/"
_DAV = "DAV:"
_CALDAV = "urn:ietf:params:xml:ns:caldav"
_CS = "http://calendarserver.org/ns/"
_XML = "application/xml; charset=utf-8"
_PREFIXES = {_DAV: "d", _CALDAV: "c", _CS: "cs"}


def fresh_state():
    return {"calendars": {}, "etags": itertools.count(1)}


def seed(state, body):
    with state.lock:
        store = state.dav
        store["calendars"] = {}
        store["default"] = body.get("default")
        store["boxes_in_home"] = bool(body.get("boxes_in_home"))
        store["home_queries_status"] = 403 if body.get("home_refuses_queries") else 0
        store["multiget_hold"] = None
        for calendar in body.get("calendars", []):
            entry = {"displayname": calendar.get("displayname", calendar["name"]),
                     "components": calendar.get("components", ["VEVENT"]), "resources": {}, "ctag": "",
                     "privileges": calendar.get("privileges", ["read", "write"]),
                     "sync_collection": calendar.get("sync_collection"), "history": "",
                     "failing_queries": calendar.get("failing_queries"),
                     "versions": calendar.get("versions", ["getetag", "getctag"]),
                     "version_from": calendar.get("version_from")}
            for resource in calendar.get("resources", []):
                entry["resources"][resource["name"]] = {"data": resource["data"],
                                                        "no_data": bool(resource.get("no_data")),
                                                        "etag": _next_etag(store, entry, resource["data"])}
            seeded = calendar.get("resources", [])
            _touch(store, entry, seeded[-1]["data"] if seeded else None)
            store["calendars"][calendar["name"]] = entry
    return account_state(state)


def account_state(state):
    with state.lock:
        return {"calendars": {name: {"ctag": c["ctag"], "history": c["history"],
                                     "resources": {r: {"etag": v["etag"], "data": v["data"]}
                                                   for r, v in c["resources"].items()}}
                              for name, c in state.dav["calendars"].items()}}


def hold_multiget(state, body):
    with state.lock:
        if body is not None:
            state.dav["multiget_hold"] = {"uid": str(body["uid"]), "max_s": float(body.get("max_s") or 10),
                                          "holding": None} if body.get("uid") else None
        hold = state.dav.get("multiget_hold")
        return {"armed": hold is not None and hold["holding"] is None,
                "holding": hold["holding"] if hold is not None else None}


def _take_multiget_hold(ctx, store, path, entry):
    """Under the lock: an armed hold waits with this multiget's answer when `entry` holds its UID."""
    hold = store.get("multiget_hold")
    if hold is None or hold["holding"] is not None or f"UID:{hold['uid']}" not in entry["data"]:
        return
    hold["holding"] = path
    ctx.held_multiget = (path, hold["max_s"])


def _wait_for_a_write_of(ctx, path, max_s):
    """Outside the lock, so that the write can be carried out meanwhile."""
    deadline = time.monotonic() + max_s
    since = ctx.entry["id"]
    while time.monotonic() < deadline:
        with ctx.state.lock:
            answered = any(e["id"] > since and e["path"] == path and e["method"] in ("PUT", "DELETE")
                           and e["ended"] is not None and 200 <= (e.get("status") or 0) < 300
                           for e in ctx.state.journal)
        if answered:
            break
        time.sleep(0.01)
    with ctx.state.lock:
        ctx.state.dav["multiget_hold"] = None


def refuse_home_queries(state, body):
    with state.lock:
        state.dav["home_queries_status"] = int(body.get("status") or 0)
        return {"status": state.dav["home_queries_status"]}


def refuse_uid_search(state, body):
    """A calendar that answers every calendar-query searching by UID (a prop-filter on UID), on it or through the home
    set, with `status` (0: answers it again)."""
    with state.lock:
        refusing = state.dav.setdefault("uid_search_refusals", {})
        refusing[str(body.get("calendar", ""))] = int(body.get("status") or 0)
        return {"refusals": dict(refusing)}


def _refused_uid_search(store, root, scope):
    """The status a UID search over `scope` ([(name, calendar)]) is refused with, or 0."""
    searches_uid = any(f.get("name", "").upper() == "UID" for f in root.iter(f"{{{_CALDAV}}}prop-filter"))
    refusing = store.get("uid_search_refusals") or {}
    if not searches_uid:
        return 0
    return next((refusing[n] for n, _ in scope if refusing.get(n)), 0)


def _next_etag(store, calendar, text=None):
    return dav_versions.etag(store, calendar, "r", text)


def _touch(store, calendar, written=None):
    """`written`: the text the write stored (None for a removal)."""
    calendar["ctag"] = dav_versions.version(store, calendar, "c", calendar["resources"], written)


def _split(path):
    """(calendar name or None, resource name or None) of a path under the home set; None when outside it."""
    if not path.startswith(HOME):
        return None
    rest = unquote(path[len(HOME):])
    if rest == "":
        return (None, None)
    name, _, resource = rest.partition("/")
    return (name, resource or None)


def route(ctx):
    response = _route(ctx)
    held = getattr(ctx, "held_multiget", None)
    if held is not None:
        _wait_for_a_write_of(ctx, *held)
    return response


def _route(ctx):
    _hold_history_build(ctx)
    with ctx.state.lock:
        if not ctx.state.dav["calendars"]:
            return None
        if ctx.path == inbox_of(ctx.state) and ctx.method == "PROPFIND":
            return _inbox(ctx, ctx.state.dav)
        where = _split(ctx.path)
        if where is None:
            return None
        name, resource = where
        store = ctx.state.dav
        calendar = store["calendars"].get(name) if name else None
        if name and calendar is None:
            if ctx.method in ("PUT",):
                return Response(409, "no such calendar", content_type="text/plain")
            return None
        if ctx.method == "PROPFIND":
            return _propfind(ctx, store, name, calendar, resource)
        if ctx.method == "REPORT":
            return _report(ctx, store, name, calendar, resource)
        if resource is None:
            return None
        if ctx.method in ("GET", "HEAD"):
            return _get(ctx, calendar, resource)
        if ctx.method == "PUT":
            return _put(ctx, store, name, calendar, resource)
        if ctx.method == "DELETE":
            return _delete(ctx, store, name, calendar, resource)
        if ctx.method == "MOVE":
            return _move(ctx, store, name, calendar, resource)
        return None


# ---- properties ----

def _asked(ctx):
    """The (namespace, name) pairs a PROPFIND asks for; None for allprop or an empty body."""
    text = _text(ctx.body)
    if not text.strip():
        return None
    root = _parse(text)
    if root is None:
        return "bad"
    prop = root.find(f"{{{_DAV}}}prop")
    if prop is None:
        return None
    return [_qname(child.tag) for child in prop]


def _current_token(calendar):
    return "urn:fake-dav:sync:" + calendar["ctag"].strip('"')


def _calendar_props(name, calendar):
    comps = "".join(f'<c:comp name="{c}"/>' for c in calendar["components"])
    versions = {(_DAV, "getetag"): _escape(calendar["ctag"]), (_CS, "getctag"): _escape(calendar["ctag"]),
                (_DAV, "sync-token"): _escape(_current_token(calendar))}
    return {
        **{key: value for key, value in versions.items() if key[1] in calendar["versions"]},
        (_DAV, "resourcetype"): "<d:collection/><c:calendar/>",
        (_DAV, "displayname"): _escape(calendar["displayname"]),
        (_CALDAV, "supported-calendar-component-set"): comps,
        (_DAV, "current-user-privilege-set"): "".join(f"<d:privilege><d:{p}/></d:privilege>"
                                                      for p in calendar["privileges"]),
        (_DAV, "owner"): "<d:href>/dav/principals/user/</d:href>",
        (_DAV, "supported-report-set"): "<d:supported-report><d:report><c:calendar-query/></d:report></d:supported-report>",
    }


def _home_props():
    return {
        (_DAV, "resourcetype"): "<d:collection/>",
        (_DAV, "current-user-principal"): "<d:href>/dav/principals/user/</d:href>",
        (_CALDAV, "calendar-home-set"): f"<d:href>{HOME}</d:href>",
    }


def boxes_in_home(state):
    return bool(state.dav.get("calendars")) and bool(state.dav.get("boxes_in_home"))


def inbox_of(state):
    return HOME + "inbox/" if boxes_in_home(state) else INBOX


def outbox_of(state):
    return HOME + "outbox/" if boxes_in_home(state) else None


def _box_props(kind):
    return {(_DAV, "resourcetype"): f"<d:collection/><c:calendar/><c:schedule-{kind}/>",
            (_DAV, "displayname"): kind.capitalize(), (_DAV, "getetag"): f'"{kind}-1"', (_CS, "getctag"): f'"{kind}-1"',
            (_CALDAV, "supported-calendar-component-set"): '<c:comp name="VEVENT"/><c:comp name="VTODO"/>'}


def _inbox(ctx, store):
    asked = _asked(ctx)
    if asked == "bad":
        return Response(400, "unreadable propfind", content_type="text/plain")
    known = {(_DAV, "resourcetype"): "<d:collection/><c:schedule-inbox/>"}
    if store.get("default"):
        known[(_CALDAV, "schedule-default-calendar-URL")] = f"<d:href>{_calendar_href(store['default'])}</d:href>"
    return Response(207, _multistatus(_response(ctx.path, known, asked)), content_type=_XML)


def _resource_props(entry):
    return {(_DAV, "resourcetype"): "", (_DAV, "getetag"): _escape(entry["etag"]),
            (_DAV, "getcontenttype"): "text/calendar; charset=utf-8"}


def _propfind(ctx, store, name, calendar, resource):
    asked = _asked(ctx)
    if asked == "bad":
        return Response(400, "unreadable propfind", content_type="text/plain")
    depth = (ctx.header("Depth") or "infinity").strip().lower()
    answers = []
    if calendar is None:
        answers.append((HOME, _home_props()))
        if depth != "0":
            for n, c in store["calendars"].items():
                answers.append((_calendar_href(n), _calendar_props(n, c)))
            if store.get("boxes_in_home"):
                answers += [(HOME + "inbox/", _box_props("inbox")), (HOME + "outbox/", _box_props("outbox"))]
    elif resource is None:
        answers.append((_calendar_href(name), _calendar_props(name, calendar)))
        if depth != "0":
            for r, entry in calendar["resources"].items():
                answers.append((_calendar_href(name) + quote(r), _resource_props(entry)))
    else:
        entry = calendar["resources"].get(resource)
        if entry is None:
            return Response(404, "no such resource", content_type="text/plain")
        answers.append((ctx.path, _resource_props(entry)))
    body = "".join(_response(href, props, asked) for href, props in answers)
    return Response(207, _multistatus(body), content_type=_XML)


def _response(href, known, asked):
    names = list(known) if asked is None else asked
    found = [(n, known[n]) for n in names if n in known]
    missing = [n for n in names if n not in known]
    out = f"<d:response><d:href>{_escape(href)}</d:href>"
    if found:
        out += "<d:propstat><d:prop>" + "".join(_element(n, v) for n, v in found) + \
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
    if missing:
        out += "<d:propstat><d:prop>" + "".join(_element(n, None) for n in missing) + \
               "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
    return out + "</d:response>"


# ---- sync-collection ----

def _sync_token_of(root):
    token = root.find(f"{{{_DAV}}}sync-token")
    return (token.text or "").strip() if token is not None else ""


def _hold_history_build(ctx):
    """The first token-less sync-collection of a calendar that holds one, held outside the store's lock."""
    if ctx.method != "REPORT":
        return
    root = _parse(_text(ctx.body))
    if root is None or root.tag != f"{{{_DAV}}}sync-collection" or _sync_token_of(root):
        return
    with ctx.state.lock:
        where = _split(ctx.path)
        calendar = ctx.state.dav["calendars"].get(where[0]) if where and where[0] else None
        if calendar is None or not calendar["sync_collection"] or calendar["history"] \
                or calendar["sync_collection"].get("refusals"):
            return
        calendar["history"] = "building"
        hold = float(calendar["sync_collection"].get("hold", 0))
    time.sleep(hold)
    with ctx.state.lock:
        calendar["history"] = "built"


def _sync_collection(root, name, calendar):
    token = _sync_token_of(root)
    current = _current_token(calendar)
    if token and token != current:
        return Response(403, _precondition("d", "valid-sync-token"), content_type=_XML)
    refusals = calendar["sync_collection"].get("refusals") or []
    if not token and refusals:
        refusal = refusals.pop(0)
        if refusal.get("precondition"):
            return Response(int(refusal["status"]), _precondition("d", refusal["precondition"]), content_type=_XML)
        return Response(int(refusal["status"]), "refused", content_type="text/plain")
    body = ""
    if not token:
        for r, entry in calendar["resources"].items():
            body += _response(_calendar_href(name) + quote(r), {(_DAV, "getetag"): _escape(entry["etag"])},
                              [(_DAV, "getetag")])
    body += f"<d:sync-token>{_escape(current)}</d:sync-token>"
    return Response(207, _multistatus(body), content_type=_XML)


# ---- calendar-query ----

def _report(ctx, store, name, calendar, resource):
    text = _text(ctx.body)
    root = _parse(text)
    if root is None:
        return Response(400, "unreadable report", content_type="text/plain")
    if root.tag == f"{{{_DAV}}}sync-collection" and calendar is not None and resource is None \
            and calendar["sync_collection"]:
        return _sync_collection(root, name, calendar)
    if root.tag == f"{{{_CALDAV}}}calendar-multiget" and calendar is not None and resource is None:
        return _multiget(ctx, root, name, calendar)
    if root.tag != f"{{{_CALDAV}}}calendar-query":
        return Response(403, _precondition("d", "supported-report"), content_type=_XML)
    if calendar is not None and calendar.get("failing_queries"):
        return Response(calendar["failing_queries"], "query failed", content_type="text/plain")
    if calendar is None and resource is None and store.get("home_queries_status"):
        return Response(store["home_queries_status"], _precondition("d", "supported-report"), content_type=_XML)
    depth = (ctx.header("Depth") or "0").strip().lower()
    if calendar is None:
        # The home set holds calendars, not resources: only a search of every depth reaches into them.
        scope = list(store["calendars"].items()) if depth == "infinity" else []
    elif resource is None:
        scope = [(name, calendar)] if depth in ("1", "infinity") else []
    else:
        return Response(403, _precondition("c", "calendar-collection-location-ok"), content_type=_XML)
    refused = _refused_uid_search(store, root, scope)
    if refused:
        return Response(refused, _precondition("d", "need-privileges"), content_type=_XML)
    filt = root.find(f"{{{_CALDAV}}}filter")
    if filt is None or len(filt) != 1:
        return Response(403, _precondition("c", "valid-filter"), content_type=_XML)
    try:
        matcher = _comp_matcher(filt[0])
    except ValueError:
        return Response(403, _precondition("c", "supported-filter"), content_type=_XML)
    prop = root.find(f"{{{_DAV}}}prop")
    asked = [_qname(child.tag) for child in prop] if prop is not None else [(_DAV, "getetag")]
    body = ""
    for n, c in scope:
        for r, entry in c["resources"].items():
            if not matcher([_components(entry["data"])]):
                continue
            known = {(_DAV, "getetag"): _escape(entry["etag"])}
            if not entry["no_data"]:
                known[(_CALDAV, "calendar-data")] = _escape(_handed(entry))
                if (_CALDAV, "calendar-data") in asked and not entry.get("cut_reads"):
                    dav_history.served(ctx.state, entry["etag"])
            body += _response(_calendar_href(n) + quote(r), known, asked)
    return Response(207, _multistatus(body), content_type=_XML)


def _multiget(ctx, root, name, calendar):
    prop = root.find(f"{{{_DAV}}}prop")
    asked = [_qname(child.tag) for child in prop] if prop is not None else [(_DAV, "getetag")]
    body = ""
    for href in root.findall(f"{{{_DAV}}}href"):
        path = (href.text or "").strip()
        entry = calendar["resources"].get(unquote(path[len(_calendar_href(name)):])) \
            if path.startswith(_calendar_href(name)) else None
        if entry is None:
            body += f"<d:response><d:href>{_escape(path)}</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"
            continue
        _take_multiget_hold(ctx, ctx.state.dav, path, entry)
        known = {(_DAV, "getetag"): _escape(entry["etag"])}
        if not entry["no_data"]:
            known[(_CALDAV, "calendar-data")] = _escape(_handed(entry))
            if (_CALDAV, "calendar-data") in asked and not entry.get("cut_reads"):
                dav_history.served(ctx.state, entry["etag"])
        body += _response(path, known, asked)
    return Response(207, _multistatus(body), content_type=_XML)


def _comp_matcher(element):
    """A test over a list of components (each (name, properties, children)): true when one of them passes."""
    if _qname(element.tag) != (_CALDAV, "comp-filter"):
        raise ValueError("unsupported")
    wanted = element.get("name", "").upper()
    tests = []
    for child in element:
        kind = _qname(child.tag)
        if kind == (_CALDAV, "comp-filter"):
            inner = _comp_matcher(child)
            tests.append(lambda comp, inner=inner: inner(comp[2]))
        elif kind == (_CALDAV, "prop-filter"):
            tests.append(_prop_matcher(child))
        else:
            raise ValueError("unsupported")

    def match(components):
        return any(c[0] == wanted and all(t(c) for t in tests) for c in components)
    return match


def _prop_matcher(element):
    wanted = element.get("name", "").upper()
    children = list(element)
    if len(children) != 1 or _qname(children[0].tag) != (_CALDAV, "text-match"):
        raise ValueError("unsupported")
    text_match = children[0]
    collation = text_match.get("collation", "i;ascii-casemap")
    if collation not in ("i;ascii-casemap", "i;unicode-casemap", "i;octet"):
        raise ValueError("unsupported")
    needle = text_match.text or ""
    negate = text_match.get("negate-condition", "no") == "yes"

    def fold(value):
        if collation == "i;octet":
            return value
        return value.casefold() if collation == "i;unicode-casemap" else value.lower()

    def match(component):
        values = [v for n, v in component[1] if n == wanted]
        if not values:
            return False
        hit = any(fold(needle) in fold(v) for v in values)
        return hit != negate
    return match


def _components(data):
    """The VCALENDAR of an iCalendar text as (name, [(property, value)], [children])."""
    unfolded = data.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "")
    root = ("", [], [])
    stack = [root]
    for line in unfolded.splitlines():
        head, _, value = line.partition(":")
        name = head.split(";", 1)[0].upper()
        if name == "BEGIN":
            node = (value.strip().upper(), [], [])
            stack[-1][2].append(node)
            stack.append(node)
        elif name == "END":
            if len(stack) > 1:
                stack.pop()
        elif name:
            stack[-1][1].append((name, value))
    return root[2][0] if root[2] else ("", [], [])


# ---- resources ----

def _get(ctx, calendar, resource):
    entry = calendar["resources"].get(resource)
    if entry is None:
        return Response(404, "no such resource", content_type="text/plain")
    headers = [("ETag", entry["etag"])]
    if ctx.method == "HEAD":
        return Response(200, b"", headers=headers)
    if not entry.get("cut_reads"):
        dav_history.served(ctx.state, entry["etag"])
    return Response(200, _handed(entry), headers=headers, content_type="text/calendar; charset=utf-8")


def _handed(entry):
    """The text as a read hands it: cut short after its UID line while another client's "cut_reads" holds, or just
    before it with "cut_reads": "before_uid" (a text that names no item at all)."""
    data = entry["data"]
    if not entry.get("cut_reads"):
        return data
    if entry["cut_reads"] == "before_uid" and data.find("UID:") >= 0:
        return data[:data.find("UID:")]
    at = data.find("\n", data.find("UID:"))
    return data[:at + 1] if at >= 0 else data[:len(data) // 2]


def _preconditions_fail(ctx, entry):
    if_match = ctx.header("If-Match")
    if if_match is not None and (entry is None or (if_match.strip() != "*" and if_match.strip() != entry["etag"])):
        return True
    if_none = ctx.header("If-None-Match")
    if if_none is not None and if_none.strip() == "*" and entry is not None:
        return True
    return False


def _put(ctx, store, name, calendar, resource):
    entry = calendar["resources"].get(resource)
    if _preconditions_fail(ctx, entry):
        return Response(412, "precondition failed", content_type="text/plain")
    text = _text(ctx.body)
    if not text.lstrip().upper().startswith("BEGIN:VCALENDAR"):
        return Response(400, "not a calendar object", content_type="text/plain")
    text = dav_rewrite.stored_text(ctx.state, "calendars", text)
    etag = _next_etag(store, calendar, text)
    calendar["resources"][resource] = {"data": text, "no_data": bool(entry and entry["no_data"]), "etag": etag}
    _touch(store, calendar, text)
    dav_history.record(ctx.state, "client", "put", name, resource, etag, text, ctx)
    return Response(201 if entry is None else 204, b"", headers=[("ETag", etag)])


def _delete(ctx, store, name, calendar, resource):
    entry = calendar["resources"].get(resource)
    if entry is None:
        return Response(404, "no such resource", content_type="text/plain")
    if _preconditions_fail(ctx, entry):
        return Response(412, "precondition failed", content_type="text/plain")
    del calendar["resources"][resource]
    _touch(store, calendar)
    dav_history.record(ctx.state, "client", "delete", name, resource, entry["etag"], None, ctx,
                       removed=entry["data"])
    return Response(204, b"")


def _move(ctx, store, name, calendar, resource):
    entry = calendar["resources"].get(resource)
    if entry is None:
        return Response(404, "no such resource", content_type="text/plain")
    where = _split(urlsplit(ctx.header("Destination") or "").path)
    target = store["calendars"].get(where[0]) if where and where[0] else None
    if target is None or where[1] is None:
        return Response(409, "no such calendar", content_type="text/plain")
    if where[1] in target["resources"] and (ctx.header("Overwrite") or "T").strip().upper() == "F":
        return Response(412, "destination exists", content_type="text/plain")
    del calendar["resources"][resource]
    target["resources"][where[1]] = entry
    _touch(store, calendar)
    _touch(store, target, entry["data"])
    dav_history.record(ctx.state, "client", "move", name, resource, entry["etag"], entry["data"], ctx,
                       to=[where[0], where[1]])
    return Response(201, b"", headers=[("ETag", entry["etag"])])


# ---- XML ----

def _text(body):
    return body.decode("utf-8", "replace") if isinstance(body, bytes) else str(body or "")


def _parse(text):
    try:
        return ElementTree.fromstring(text)
    except ElementTree.ParseError:
        return None


def _qname(tag):
    if tag.startswith("{"):
        ns, _, local = tag[1:].partition("}")
        return (ns, local)
    return ("", tag)


def _element(name, value):
    ns, local = name
    prefix = _PREFIXES.get(ns)
    if prefix is None:
        open_tag = f'x:{local} xmlns:x="{_escape(ns)}"'
        close_tag = f"x:{local}"
    else:
        open_tag = close_tag = f"{prefix}:{local}"
    if value is None or value == "":
        return f"<{open_tag}/>"
    return f"<{open_tag}>{value}</{close_tag}>"


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _calendar_href(name):
    return HOME + quote(name) + "/"


def _multistatus(inner):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus xmlns:d="DAV:" '
            f'xmlns:c="{_CALDAV}" xmlns:cs="{_CS}">{inner}</d:multistatus>')


def _precondition(prefix, name):
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            f'<d:error xmlns:d="DAV:" xmlns:c="{_CALDAV}"><{prefix}:{name}/></d:error>')

"""A small CalDAV server side for what the peers' Radicale cannot show: free-busy-query answers (FBTYPEs,
durations, folded lines, a bad period, a slow attendee, a missing one, a multistatus instead of VFREEBUSY),
PROPPATCH answered 207 with a refused propstat, the discovery a client walks before it asks, and, once a test
seeds calendars (dav_store), a home set whose calendar-query with Depth infinity searches every calendar below it,
calendars that list and answer calendar-query, and resources read, written and deleted under their ETags; once a
test seeds address books (card_store), a CardDAV server that converts between vCard versions. Mounted
on the fake backend's listeners under /dav; its other answers (MKCALENDAR 403/405/503, MOVE 404/405, DELETE 410)
come from the backend's per-path scripts, which run before these routes.

The attendee address chooses the answer of a free-busy-query:
  missing...@      404
  multistatus...@  207 with a multistatus body, no VFREEBUSY
  slow<ms>-...@    the default answer after <ms> milliseconds
  empty...@        a VCALENDAR with a VFREEBUSY and no FREEBUSY line
  anything else    one period of each type, a duration, a folded line and an unreadable period"""
import datetime
import re
import time
from urllib.parse import unquote

import card_store
import dav_store
from responses import Response

PREFIX = "/dav"
_USER_PATH = "/dav/calendars/user/"
_RANGE = re.compile(r'start="(\d{8}T\d{6}Z)"\s+end="(\d{8}T\d{6}Z)"')


def _multistatus(href, props):
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
            f'<d:response><d:href>{href}</d:href><d:propstat><d:prop>{props}</d:prop>'
            '<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>')


def _discovery(ctx):
    props = ('<d:current-user-principal><d:href>/dav/principals/user/</d:href></d:current-user-principal>'
             '<c:calendar-home-set><d:href>/dav/home/user/</d:href></c:calendar-home-set>'
             f'<c:schedule-inbox-URL><d:href>{dav_store.inbox_of(ctx.state)}</d:href></c:schedule-inbox-URL>'
             '<d:resourcetype><d:collection/></d:resourcetype>')
    if dav_store.outbox_of(ctx.state):
        props += f'<c:schedule-outbox-URL><d:href>{dav_store.outbox_of(ctx.state)}</d:href></c:schedule-outbox-URL>'

    if card_store.seeded(ctx.state):
        props += card_store.home_props()
    return Response(207, _multistatus(ctx.path, props), content_type="application/xml; charset=utf-8")


def _compact(moment):
    return moment.strftime("%Y%m%dT%H%M%SZ")


def _free_busy(ctx):
    address = unquote(ctx.path[len(_USER_PATH):].rstrip("/"))
    local = address.split("@", 1)[0]
    body = ctx.body.decode("utf-8", "replace") if isinstance(ctx.body, bytes) else str(ctx.body or "")
    found = _RANGE.search(body)
    if found is None:
        return Response(400, "no time-range", content_type="text/plain")
    start = datetime.datetime.strptime(found.group(1), "%Y%m%dT%H%M%SZ")
    slow = re.match(r"slow(\d+)-", local)
    if slow:
        time.sleep(int(slow.group(1)) / 1000.0)
    if local.startswith("missing"):
        return Response(404, "no such principal", content_type="text/plain")
    if local.startswith("multistatus"):
        return Response(207, _multistatus(ctx.path, "<d:displayname>x</d:displayname>"),
                        content_type="application/xml; charset=utf-8")
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//fake dav//EN", "BEGIN:VFREEBUSY",
             f"DTSTART:{_compact(start)}", f"ATTENDEE:mailto:{address}"]
    if not local.startswith("empty"):
        hour = datetime.timedelta(hours=1)
        lines += [
            f"FREEBUSY:{_compact(start + hour)}/{_compact(start + 2 * hour)}",
            f"FREEBUSY;FBTYPE=FREE:{_compact(start + 3 * hour)}/PT30M",
            # A folded line, two periods, the second written with a duration of days and hours.
            f"FREEBUSY;FBTYPE=BUSY-TENTATIVE:{_compact(start + 4 * hour)}/{_compact(start + 5 * hour)},"
            f"\r\n {_compact(start + 6 * hour)}/P1DT1H",
            f"FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:{_compact(start + 7 * hour)}/-PT1H,"
            f"{_compact(start + 8 * hour)}/{_compact(start + 9 * hour)}",
            f"FREEBUSY;FBTYPE=X-OUT-OF-OFFICE:{_compact(start + 10 * hour)}/PT15M",
        ]
    lines += ["END:VFREEBUSY", "END:VCALENDAR", ""]
    return Response(200, "\r\n".join(lines), content_type="text/calendar; charset=utf-8")


def _proppatch(ctx):
    # A folder under a "refuse" path keeps its properties: the server says so inside a 207, per property.
    status = "HTTP/1.1 403 Forbidden" if "refuse" in ctx.path else "HTTP/1.1 200 OK"
    body = ('<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus xmlns:d="DAV:">'
            f'<d:response><d:href>{ctx.path}</d:href><d:propstat><d:prop><d:displayname/></d:prop>'
            f'<d:status>{status}</d:status></d:propstat></d:response></d:multistatus>')
    return Response(207, body, content_type="application/xml; charset=utf-8")


def route(ctx):
    if ctx.method == "REPORT" and ctx.path.startswith(_USER_PATH):
        return _free_busy(ctx)
    stored = card_store.route(ctx)
    if stored is None:
        stored = dav_store.route(ctx)
    if stored is not None:
        return stored
    if ctx.method == "PROPFIND":
        return _discovery(ctx)
    if ctx.method == "PROPPATCH":
        return _proppatch(ctx)
    if ctx.method == "MKCALENDAR":
        return Response(201, b"")
    if ctx.method == "MOVE":
        return Response(404, "no such resource", content_type="text/plain")
    if ctx.method == "DELETE":
        return Response(410, "gone", content_type="text/plain")
    return Response(405, "method not allowed here", content_type="text/plain")

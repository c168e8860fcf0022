"""Address books a test seeds under the DAV fake, served as a CardDAV server that converts between vCard versions
serves them: each card is kept in the version it was written in, and a REPORT hands it in the version its
address-data element asks for (3.0 when it names none, as RFC 6352 has it), converted when that is another:
4.0 to 3.0 turns a tel: URI into a plain number, a quoted TYPE list into a bare one, PREF=1 into TYPE=pref and a
basic-form date into its extended form, as such servers do. It refuses (403) a card with two BDAY lines.

  PROPFIND   the principal's address-book home (Depth 0 or 1), a book (Depth 0, or 1 with its cards), a card
  REPORT     addressbook-query and addressbook-multiget on a book; any other report is refused (403)
  GET, HEAD  a card as stored, with its ETag
  PUT        under If-Match (412 when it is not the current ETag) or If-None-Match "*"; 201 or 204 with the new ETag
  DELETE     under If-Match (412 when it is not the current ETag); 204; a card that is not there: 404

A book's "versions" name the properties that tell its version (of "getctag", "getetag", "sync-token"; the first two
unless given), and its "version_from" words that version and its cards' ETags as some server does (dav_versions); one
seeded with "sync_collection" answers sync-collection REPORTs too (every card's ETag and a token without one, nothing
for its current token, 403 valid-sync-token for an older one). One seeded with "stamps_cards" sets a REV and its own
PRODID on every card a PUT stores, as a server may (RFC 6352).

Control: POST /__fake/dav/cards/seed {"books": [{"name", "displayname", "versions", "sync_collection",
"cards": [{"name", "data"}]}]} replaces the books; GET /__fake/dav/cards/state lists each card's ETag and data, and the versions the REPORTs asked for."""
import itertools
import re
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote, unquote

import dav_history
import dav_rewrite
import dav_versions
from responses import Response

HOME = "/dav/cards/user/"
_DAV = "DAV:"
_CARDDAV = "urn:ietf:params:xml:ns:carddav"
_CS = "http://calendarserver.org/ns/"
_XML = "application/xml; charset=utf-8"


def _store(state):
    return state.dav.setdefault("cards", {"books": {}, "etags": itertools.count(1), "asked": []})


def seeded(state):
    with state.lock:
        return bool(_store(state)["books"])


def seed(state, body):
    with state.lock:
        store = _store(state)
        store["books"] = {}
        store["asked"] = []
        for book in body.get("books", []):
            entry = {"displayname": book.get("displayname", book["name"]), "cards": {}, "ctag": "",
                     "versions": book.get("versions", ["getctag", "getetag"]),
                     "sync_collection": bool(book.get("sync_collection")),
                     "stamps_cards": bool(book.get("stamps_cards")), "version_from": book.get("version_from")}
            for card in book.get("cards", []):
                entry["cards"][card["name"]] = {"data": card["data"], "etag": _next_etag(store, entry, card["data"])}
            seeded = book.get("cards", [])
            _touch(store, entry, seeded[-1]["data"] if seeded else None)
            store["books"][book["name"]] = entry
    return account_state(state)


def account_state(state):
    with state.lock:
        store = _store(state)
        return {"books": {name: {r: {"etag": v["etag"], "data": v["data"]} for r, v in b["cards"].items()}
                          for name, b in store["books"].items()},
                "asked": list(store["asked"])}


def _next_etag(store, book, text=None):
    return dav_versions.etag(store, book, "k", text)


def _touch(store, book, written=None):
    """`written`: the text the write stored (None for a removal)."""
    book["ctag"] = dav_versions.version(store, book, "b", book["cards"], written)


def route(ctx):
    if not ctx.path.startswith(HOME):
        return None
    with ctx.state.lock:
        store = _store(ctx.state)
        if not store["books"]:
            return None
        name, _, card = unquote(ctx.path[len(HOME):]).partition("/")
        book = store["books"].get(name) if name else None
        if name and book is None:
            return Response(404, "no such address book", content_type="text/plain")
        if ctx.method == "PROPFIND":
            return _propfind(ctx, store, name, book, card)
        if book is None or (ctx.method == "REPORT") != (card == ""):
            return Response(405, "not here", content_type="text/plain")
        if ctx.method == "REPORT":
            return _report(ctx, store, name, book)
        if ctx.method in ("GET", "HEAD"):
            entry = book["cards"].get(card)
            if entry is None:
                return Response(404, "no such card", content_type="text/plain")
            if ctx.method == "HEAD":
                return Response(200, b"", headers=[("ETag", entry["etag"])])
            dav_history.served(ctx.state, entry["etag"])
            return Response(200, entry["data"], headers=[("ETag", entry["etag"])], content_type="text/vcard")
        if ctx.method == "PUT":
            return _put(ctx, store, name, book, card)
        if ctx.method == "DELETE":
            return _delete(ctx, store, name, book, card)
        return Response(405, "not here", content_type="text/plain")


def home_props():
    return f'<card:addressbook-home-set xmlns:card="{_CARDDAV}"><d:href>{HOME}</d:href></card:addressbook-home-set>'


def _book_href(name):
    return HOME + quote(name) + "/"


def _current_token(book):
    return "urn:fake-dav:cards:" + book["ctag"].strip('"')


def _book_props(book):
    versions = {"getctag": f'<cs:getctag>{_escape(book["ctag"])}</cs:getctag>',
                "getetag": f'<d:getetag>{_escape(book["ctag"])}</d:getetag>',
                "sync-token": f'<d:sync-token>{_escape(_current_token(book))}</d:sync-token>'}
    return (f'<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>'
            f'<d:displayname>{_escape(book["displayname"])}</d:displayname>' +
            "".join(versions[name] for name in book["versions"] if name in versions))


def _card_props(entry):
    return f'<d:resourcetype/><d:getetag>{_escape(entry["etag"])}</d:getetag>'


def _propfind(ctx, store, name, book, card):
    depth = (ctx.header("Depth") or "infinity").strip().lower()
    answers = []
    if book is None:
        answers.append((HOME, "<d:resourcetype><d:collection/></d:resourcetype>"))
        if depth != "0":
            answers += [(_book_href(n), _book_props(b)) for n, b in store["books"].items()]
    elif not card:
        answers.append((_book_href(name), _book_props(book)))
        if depth != "0":
            answers += [(_book_href(name) + quote(r), _card_props(e)) for r, e in book["cards"].items()]
    else:
        entry = book["cards"].get(card)
        if entry is None:
            return Response(404, "no such card", content_type="text/plain")
        answers.append((ctx.path, _card_props(entry)))
    body = "".join(f"<d:response><d:href>{_escape(h)}</d:href><d:propstat><d:prop>{p}</d:prop>"
                   "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>" for h, p in answers)
    return Response(207, _multistatus(body), content_type=_XML)


def _report(ctx, store, name, book):
    text = ctx.body.decode("utf-8", "replace") if isinstance(ctx.body, bytes) else str(ctx.body or "")
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError:
        return Response(400, "unreadable report", content_type="text/plain")
    if root.tag == f"{{{_DAV}}}sync-collection" and book["sync_collection"]:
        return _sync_collection(root, name, book)
    if root.tag == f"{{{_CARDDAV}}}addressbook-query":
        wanted = list(book["cards"])
    elif root.tag == f"{{{_CARDDAV}}}addressbook-multiget":
        prefix = _book_href(name)
        wanted = [unquote(h.text or "")[len(unquote(prefix)):] for h in root.iter(f"{{{_DAV}}}href")]
    else:
        return Response(403, f'<d:error xmlns:d="DAV:"><d:supported-report/></d:error>', content_type=_XML)
    data = root.find(f".//{{{_CARDDAV}}}address-data")
    version = data.get("version", "3.0") if data is not None else "3.0"
    store["asked"].append(version)
    body = ""
    for card in wanted:
        entry = book["cards"].get(card)
        if entry is None:
            continue
        dav_history.served(ctx.state, entry["etag"])
        card_data = _escape(_as_version(entry["data"], version))
        body += (f"<d:response><d:href>{_escape(_book_href(name) + quote(card))}</d:href><d:propstat><d:prop>"
                 f"<d:getetag>{_escape(entry['etag'])}</d:getetag><card:address-data>{card_data}</card:address-data>"
                 "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
    return Response(207, _multistatus(body), content_type=_XML)


def _sync_collection(root, name, book):
    """Every card's ETag and the current token without one; nothing for the current token; 403 for an older one."""
    asked = root.find(f"{{{_DAV}}}sync-token")
    token = (asked.text or "").strip() if asked is not None else ""
    current = _current_token(book)
    if token and token != current:
        return Response(403, '<d:error xmlns:d="DAV:"><d:valid-sync-token/></d:error>', content_type=_XML)
    body = ""
    if not token:
        for card, entry in book["cards"].items():
            body += (f"<d:response><d:href>{_escape(_book_href(name) + quote(card))}</d:href><d:propstat><d:prop>"
                     f"<d:getetag>{_escape(entry['etag'])}</d:getetag></d:prop>"
                     "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
    body += f"<d:sync-token>{_escape(current)}</d:sync-token>"
    return Response(207, _multistatus(body), content_type=_XML)


def _as_version(data, version):
    stored = "4.0" if re.search(r"^VERSION:4\.0\r?$", data, re.M) else "3.0"
    if stored == version or version != "3.0":
        return data
    out = []
    for line in re.split(r"\r?\n", data):
        head, sep, value = line.partition(":")
        params = head.split(";")
        kept = []
        for p in params[1:]:
            upper = p.upper()
            if upper == "VALUE=URI":
                value = re.sub(r"^tel:", "", value)
            elif upper.startswith("TYPE="):
                kept.append("TYPE=" + p[5:].replace('"', ""))
            elif upper == "PREF=1":
                kept.append("TYPE=pref")
            else:
                kept.append(p)
        if params[0].upper() == "VERSION":
            value = "3.0"
        if params[0].upper() in ("BDAY", "ANNIVERSARY") and re.fullmatch(r"\d{8}", value):
            value = f"{value[:4]}-{value[4:6]}-{value[6:]}"
        out.append(";".join([params[0]] + kept) + sep + value if sep else line)
    return "\r\n".join(out)


def _stamped(text, etag):
    """The card with the server's REV (new at each write) and PRODID in place of any the client sent."""
    lines = [l for l in re.split(r"\r?\n", text) if l and not re.match(r"(?i)^(REV|PRODID)[;:]", l)]
    at = next((i for i, l in enumerate(lines) if l.upper() == "END:VCARD"), len(lines))
    n = int(re.sub(r"\D", "", etag) or 0) % 86400
    stamp = "REV:20270102T%02d%02d%02dZ" % (n // 3600, n % 3600 // 60, n % 60)
    lines[at:at] = ["PRODID:-//Fake CardDAV//EN", stamp]
    return "\r\n".join(lines) + "\r\n"


def _put(ctx, store, name, book, card):
    entry = book["cards"].get(card)
    if_match = ctx.header("If-Match")
    if if_match is not None and (entry is None or if_match.strip() != entry["etag"]):
        return Response(412, "precondition failed", content_type="text/plain")
    if_none = ctx.header("If-None-Match")
    if if_none is not None and if_none.strip() == "*" and entry is not None:
        return Response(412, "precondition failed", content_type="text/plain")
    text = ctx.body.decode("utf-8", "replace") if isinstance(ctx.body, bytes) else str(ctx.body or "")
    if len(re.findall(r"^BDAY[;:]", text, re.M)) > 1:
        return Response(403, "BDAY may appear once", content_type="text/plain")
    text = dav_rewrite.stored_text(ctx.state, "cards", text)
    etag = _next_etag(store, book, text)
    if book.get("stamps_cards"):
        text = _stamped(text, etag)
    book["cards"][card] = {"data": text, "etag": etag}
    _touch(store, book, text)
    dav_history.record(ctx.state, "client", "put", name, card, etag, text, ctx)
    return Response(201 if entry is None else 204, b"", headers=[("ETag", etag)])


def _delete(ctx, store, name, book, card):
    entry = book["cards"].get(card)
    if entry is None:
        return Response(404, "no such card", content_type="text/plain")
    if_match = ctx.header("If-Match")
    if if_match is not None and if_match.strip() != entry["etag"]:
        return Response(412, "precondition failed", content_type="text/plain")
    del book["cards"][card]
    _touch(store, book)
    dav_history.record(ctx.state, "client", "delete", name, card, entry["etag"], None, ctx,
                       removed=entry["data"])
    return Response(204, b"")


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _multistatus(inner):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus xmlns:d="DAV:" '
            f'xmlns:card="{_CARDDAV}" xmlns:cs="{_CS}">{inner}</d:multistatus>')

"""A server that rewrites the texts it stores, as many do: switched on with POST /__fake/dav/rewrite {"calendars":
["PRODID"], "cards": ["REV", "PRODID"]} (empty lists: stored as sent), it replaces or adds those properties in every
text a client PUTs, so that what a GET hands back is never byte for byte what was sent: a PRODID of its own in a
calendar, a REV of the moment and a PRODID in a card."""
import datetime
import re

_LINE = {"PRODID": "PRODID:-//Fake DAV//Stored//EN"}


def configure(state, body):
    with state.lock:
        state.dav["rewrite"] = {"calendars": [str(p).upper() for p in body.get("calendars") or []],
                                "cards": [str(p).upper() for p in body.get("cards") or []]}
        return dict(state.dav["rewrite"])


def stored_text(state, kind, text):
    """Called under the state's lock by a store's PUT: `kind` "calendars" or "cards"."""
    wanted = state.dav.get("rewrite", {}).get(kind) or []
    begin = "BEGIN:VCALENDAR" if kind == "calendars" else "BEGIN:VCARD"
    for name in wanted:
        if name == "REV":
            line = "REV:" + datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S%fZ")
        else:
            line = _LINE.get(name)
        if line is None:
            continue
        text = re.sub(rf"^{name}[;:].*\r?\n", "", text, flags=re.M | re.I)
        found = re.search(rf"^{begin}\r?\n", text, flags=re.M | re.I)
        if found is not None:
            text = text[:found.end()] + line + "\r\n" + text[found.end():]
    return text

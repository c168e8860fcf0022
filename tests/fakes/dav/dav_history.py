"""What happened to the DAV fake's resources, for a test that must tell a lost edit from one another client won:
every write the program's requests carried out (PUT, DELETE, MOVE; calendars and address books alike) and every
edit "another client" made, in the order they landed, and the ETags whose text the fake handed out whole (a GET
body, a REPORT's data), so that a test can tell a write made over a version that was read from one made blind.

Another client's edit: POST /__fake/dav/other {"uid", "marker", "unreadable"?} finds the resource holding that UID
(in a calendar or a book), writes the line "X-FAULT-OTHER:<marker>" into its component (replacing an earlier one) and
stores it under a new ETag; with "unreadable" the component's END names another component, a copy the program cannot
read; with "fields" it sets the component's CLASS (a card's NOTE) too. With "move_to" (a calendar or a book of the
same kind) the resource is moved there first under its name, its text and ETag kept as a MOVE keeps them, and it is
edited there only when a "marker" is given too. With "copy" (after a move, when both are given) the text is stored
again beside it, in the same collection under the name with "-copy" before its extension and a new ETag, as another
client's create of a second copy. With "copy_elsewhere" the text is stored as well in the first other collection of
its kind (by name), under the "-copy" name and a new ETag: another client's import of the same item into a second
calendar or book (UIDs are unique per collection only). With "text" that text is stored in its place instead of the
marked edit (an undo that puts an earlier text back), under "if_match" when given (a 412 answer {"refused": 412} when
the ETag is not the resource's). With "remove" the resource is deleted instead; with "restore" the text last removed
for that UID (by another client or by the program) is stored again where it was, the same text under a new ETag, as
an undo or a restore from the trash makes it; with "undo" the resource's text before its current one is put back over
it (the edit undone on another device, sent under the current ETag). With "create" ({"collection", "resource",
"text"}) another client stores a new resource (an invitation its organizer's server delivers, an import holding
several events of their own UIDs); "uid" is then not asked, and a resource already there is not replaced. With
"cut_reads" (true or false) nothing is written: from then on a calendar resource's text is handed out cut short after
its UID line (a GET, a REPORT's data), its ETag and the collection's version unchanged, as a relay that cuts each read
of it does, until "cut_reads" is false; "before_uid" cuts it just before that line. Answers {"found", "etag", "collection", "resource"}. A scripted answer
{"other_first": {...the same}} makes that edit just before the request it answers is carried out (a 412 the request
cannot avoid).

GET /__fake/dav/history answers {"writes": [{"seq", "who" ("client" or "other"), "op" ("put", "delete", "move"),
"collection", "resource", "to" (a move's collection and resource), "etag", "data", "status", "if_match",
"if_none_match", "at", "sender_gone"}], "served": [ETags], "now", "zero"}; only writes that changed something are kept
(a 412 is not). "at" (when it landed) and "now" are on the clock of the request journal's "started" and "ended", so
that a test can tell what the server held when a request was answered or when the program said something; that clock
is the machine's monotonic clock less "zero", so a test on the same machine reads it exactly; "sender_gone"
marks a request the server held and then carried out after its sender's connection had ended (the program killed
meanwhile)."""
import re


def _history(state):
    return state.dav.setdefault("history", {"writes": [], "served": set()})


def record(state, who, op, collection, resource, etag, data, ctx=None, to=None, removed=None):
    """Called under the state's lock by the stores after a write landed; `removed`: a deleted resource's text."""
    history = _history(state)
    if op == "delete" and removed:
        uids = [_bare_uid(u) for u in _UID.findall(removed)]
        if uids:
            history.setdefault("removed", {})[uids[0]] = (collection, resource, removed)
    if op == "put" and data:
        texts = history.setdefault("texts", {})
        for uid in {_bare_uid(u) for u in _UID.findall(data)}:
            texts.setdefault(uid, []).append(data)
    history["writes"].append({
        "seq": len(history["writes"]) + 1, "who": who, "op": op, "collection": collection, "resource": resource,
        "to": to, "etag": etag, "data": data,
        "if_match": ctx.header("If-Match") if ctx is not None else None,
        "if_none_match": ctx.header("If-None-Match") if ctx is not None else None,
        "at": state.now(), "sender_gone": bool(getattr(ctx, "sender_gone", False)),
    })


def served(state, etag):
    """Called under the state's lock when a resource's text goes out whole under this ETag."""
    _history(state)["served"].add(etag)


def snapshot(state):
    with state.lock:
        history = _history(state)
        return {"writes": [dict(w) for w in history["writes"]], "served": sorted(history["served"]), "now": state.now(),
                "zero": state.clock_zero}


_UID = re.compile(r"^UID:(.*?)\r?$", re.M)
_OTHER = re.compile(r"^X-FAULT-OTHER:.*\r?\n", re.M)
_END = re.compile(r"^END:(VEVENT|VTODO|VCARD)\r?$", re.M)


def _bare_uid(uid):
    """A UID as a card or a calendar text may write it, with or without the URN prefix."""
    uid = uid.strip()
    return uid[len("urn:uuid:"):] if uid.lower().startswith("urn:uuid:") else uid


_CLASS = re.compile(r"^CLASS:.*\r?\n", re.M)
_NOTE = re.compile(r"^NOTE:.*\r?\n", re.M)


def _edited(text, marker, unreadable, fields=False, uid=None):
    """`fields`: the edit sets a value the program keeps in its rows too (an event's or a to-do's CLASS, a card's
    NOTE), named after the marker, so that an edit of ours sent over this copy can be seen to keep it. The edit goes
    into the first component holding `uid` (a resource may hold several events of their own UIDs), else the first."""
    text = _OTHER.sub("", text)
    start = 0
    if uid:
        held = re.search(r"^UID:(?:urn:uuid:)?" + re.escape(uid) + r"\r?$", text, re.M | re.I)
        start = held.start() if held else 0
    found = _END.search(text, start)
    if found is None:
        return None
    card = found.group(1) == "VCARD"
    lines = f"X-FAULT-OTHER:{marker}\r\n"
    if fields:
        begin = text.rfind("BEGIN:" + found.group(1), 0, found.start())
        begin = max(begin, 0)
        component = (_NOTE if card else _CLASS).sub("", text[begin:found.start()])
        text = text[:begin] + component + text[found.start():]
        found = _END.search(text, begin)
        lines += f"NOTE:{marker}\r\n" if card else f"CLASS:{class_for(marker)}\r\n"
    end = found.group(0)
    if unreadable:
        end = "END:VJOURNAL" if not card else "END:VCALENDAR"
    return text[:found.start()] + lines + end + text[found.end():]


def class_for(marker):
    """The CLASS another client's edit named `marker` sets: it changes with every edit."""
    return "PRIVATE" if sum(map(ord, marker)) % 2 else "CONFIDENTIAL"


def other_edit(state, body, stores):
    """Another client's edit of the resource holding body["uid"]; `stores` maps "cal" and "card" to the store's
    (next ETag, touch collection) pair, each called with the store, the collection and the text written (None for a
    removal)."""
    uid = _bare_uid(str(body.get("uid", "")))
    marker = str(body.get("marker", "other"))
    with state.lock:
        if body.get("create"):
            return _create(state, body["create"], stores)
        if body.get("restore"):
            return _restore(state, uid, stores)
        if body.get("undo"):
            return _undo(state, uid, stores)
        for kind, store, collections, items in _collections(state):
            for name, collection in collections.items():
                for resource, entry in collection[items].items():
                    uids = [_bare_uid(u) for u in _UID.findall(entry["data"])]
                    if uid not in uids:
                        continue
                    next_etag, touch = stores[kind]
                    if body.get("cut_reads") is not None:
                        cut = body["cut_reads"]
                        entry["cut_reads"] = cut if cut == "before_uid" else bool(cut)
                        return {"found": True, "etag": entry["etag"], "collection": name, "resource": resource}
                    if body.get("move_to") is not None:
                        target = collections.get(body["move_to"])
                        if target is None or target is collection:
                            return {"found": False}
                        del collection[items][resource]
                        target[items][resource] = entry
                        touch(store, collection)
                        touch(store, target, entry["data"])
                        record(state, "other", "move", name, resource, entry["etag"], entry["data"],
                               to=[body["move_to"], resource])
                        name, collection = body["move_to"], target
                        if "marker" not in body and not body.get("copy"):
                            return {"found": True, "etag": entry["etag"], "collection": name, "resource": resource}
                    if body.get("copy") or body.get("copy_elsewhere"):
                        if body.get("copy_elsewhere"):
                            name = next((n for n in sorted(collections) if n != name), None)
                            if name is None:
                                return {"found": False}
                            collection = collections[name]
                        stem, dot, ext = resource.rpartition(".")
                        copy = f"{stem}-copy.{ext}" if dot else f"{resource}-copy"
                        if copy in collection[items]:
                            return {"found": False}
                        etag = next_etag(store, collection, entry["data"])
                        collection[items][copy] = dict(entry, etag=etag)
                        touch(store, collection, entry["data"])
                        record(state, "other", "put", name, copy, etag, entry["data"])
                        return {"found": True, "etag": etag, "collection": name, "resource": copy}
                    if body.get("remove"):
                        del collection[items][resource]
                        touch(store, collection)
                        record(state, "other", "delete", name, resource, entry["etag"], None, removed=entry["data"])
                        return {"found": True, "etag": entry["etag"], "collection": name, "resource": resource}
                    if body.get("if_match") is not None and body["if_match"] != entry["etag"]:
                        return {"found": True, "refused": 412, "etag": entry["etag"], "collection": name,
                                "resource": resource}
                    if body.get("text") is not None:
                        data = str(body["text"])
                    else:
                        data = _edited(entry["data"], marker, bool(body.get("unreadable")), bool(body.get("fields")), uid)
                    if data is None:
                        return {"found": False}
                    return _rewritten(state, stores[kind], store, (name, collection, resource), entry, data)
    return {"found": False}


def _rewritten(state, store_calls, store, place, entry, data):
    """Another client's new text of a resource, stored under a new ETag."""
    next_etag, touch = store_calls
    name, collection, resource = place
    etag = next_etag(store, collection, data)
    entry["data"] = data
    entry["etag"] = etag
    touch(store, collection, data)
    record(state, "other", "put", name, resource, etag, data)
    return {"found": True, "etag": etag, "collection": name, "resource": resource}


def _restore(state, uid, stores):
    removed = _history(state).get("removed", {}).get(uid)
    if removed is None:
        return {"found": False}
    name, resource, data = removed
    for kind, store, collections, items in _collections(state):
        collection = collections.get(name)
        if collection is None or resource in collection[items]:
            continue
        etag = _store_new(state, stores, kind, store, collection[items], collection, name, resource, data)
        del _history(state)["removed"][uid]
        return {"found": True, "etag": etag, "collection": name, "resource": resource}
    return {"found": False}


def _create(state, made, stores):
    name, resource, data = str(made.get("collection", "")), str(made.get("resource", "")), str(made.get("text", ""))
    for kind, store, collections, items in _collections(state):
        collection = collections.get(name)
        if collection is None or resource in collection[items] or (kind == "card") != resource.endswith(".vcf"):
            continue
        etag = _store_new(state, stores, kind, store, collection[items], collection, name, resource, data)
        return {"found": True, "etag": etag, "collection": name, "resource": resource}
    return {"found": False}


def _store_new(state, stores, kind, store, members, collection, name, resource, data):
    """Another client's new resource in `collection`, its version moved on and the write recorded: its ETag."""
    next_etag, touch = stores[kind]
    etag = next_etag(store, collection, data)
    members[resource] = {"data": data, "etag": etag} if kind == "card" else {"data": data, "no_data": False, "etag": etag}
    touch(store, collection, data)
    record(state, "other", "put", name, resource, etag, data)
    return etag


def _undo(state, uid, stores):
    """The text the resource holding `uid` had before its current one, put back over it."""
    earlier = _history(state).get("texts", {}).get(uid, [])
    for kind, store, collections, items in _collections(state):
        for name, collection in collections.items():
            for resource, entry in collection[items].items():
                if uid not in [_bare_uid(u) for u in _UID.findall(entry["data"])]:
                    continue
                # A text of the same items: one of a resource that also held others (before a move took this one
                # out of it) is no earlier text of this resource.
                held = sorted({_bare_uid(u) for u in _UID.findall(entry["data"])})
                before = next((t for t in reversed(earlier) if t != entry["data"] and
                               sorted({_bare_uid(u) for u in _UID.findall(t)}) == held), None)
                if before is None:
                    return {"found": False}
                return _rewritten(state, stores[kind], store, (name, collection, resource), entry, before)
    return {"found": False}


def _collections(state):
    out = [("cal", state.dav, state.dav.get("calendars", {}), "resources")]
    cards = state.dav.get("cards")
    if cards:
        out.append(("card", cards, cards["books"], "cards"))
    return out

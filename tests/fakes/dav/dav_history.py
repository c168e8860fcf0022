"""What happened to the DAV fake's resources, for a test that must tell a lost edit from one another client won:
every write the program's requests carried out (PUT, DELETE, MOVE; calendars and address books alike) and every
edit "another client" made, in the order they landed, and the ETags whose text the fake handed out whole (a GET
body, a REPORT's data), so that a test can tell a write made over a version that was read from one made blind.

Another client's edit: POST /__fake/dav/other {"uid", "marker", "unreadable"?} finds the resource holding that UID
(in a calendar or a book), writes the line "X-FAULT-OTHER:<marker>" into its component (replacing an earlier one)
and stores it under a new ETag; with "unreadable" the component's END names another component, a copy the program
cannot read. With "move_to" (a calendar or a book of the same kind) the resource is moved there first under its
name, its text and ETag kept as a MOVE keeps them, and it is edited there only when a "marker" is given too. With
"copy" (after a move, when both are given) the text is stored again beside it, in the same collection under the
name with "-copy" before its extension and a new ETag, as another client's create of a second copy.
With "text" that text is stored in its place instead of the marked edit (an undo that puts an earlier text back), under
"if_match" when given (a 412 answer {"refused": 412} when the ETag is not the resource's). With "remove" the resource
is deleted instead; with "restore" the text last removed for that UID (by another
client or by the program) is stored again where it was, the same text under a new ETag, as an undo or a restore from
the trash makes it. Answers {"found", "etag", "collection", "resource"}. A scripted answer {"other_first": {...the
same}} makes that edit just before the request it answers is carried out (a 412 the request cannot avoid).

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


def _edited(text, marker, unreadable):
    text = _OTHER.sub("", text)
    found = _END.search(text)
    if found is None:
        return None
    end = found.group(0)
    if unreadable:
        end = "END:VJOURNAL" if found.group(1) != "VCARD" else "END:VCALENDAR"
    return text[:found.start()] + f"X-FAULT-OTHER:{marker}\r\n" + end + text[found.end():]


def other_edit(state, body, stores):
    """Another client's edit of the resource holding body["uid"]; `stores` maps "cal" and "card" to the store's
    (next ETag, touch collection) pair, each called with the store and (touch) the collection."""
    uid = _bare_uid(str(body.get("uid", "")))
    marker = str(body.get("marker", "other"))
    with state.lock:
        if body.get("restore"):
            return _restore(state, uid, stores)
        for kind, store, collections, items in _collections(state):
            for name, collection in collections.items():
                for resource, entry in collection[items].items():
                    uids = [_bare_uid(u) for u in _UID.findall(entry["data"])]
                    if uid not in uids:
                        continue
                    next_etag, touch = stores[kind]
                    if body.get("move_to") is not None:
                        target = collections.get(body["move_to"])
                        if target is None or target is collection:
                            return {"found": False}
                        del collection[items][resource]
                        target[items][resource] = entry
                        touch(store, collection, entry["data"])
                        touch(store, target, entry["data"])
                        record(state, "other", "move", name, resource, entry["etag"], entry["data"],
                               to=[body["move_to"], resource])
                        name, collection = body["move_to"], target
                        if "marker" not in body and not body.get("copy"):
                            return {"found": True, "etag": entry["etag"], "collection": name, "resource": resource}
                    if body.get("copy"):
                        stem, dot, ext = resource.rpartition(".")
                        copy = f"{stem}-copy.{ext}" if dot else f"{resource}-copy"
                        etag = next_etag(store)
                        collection[items][copy] = dict(entry, etag=etag)
                        touch(store, collection, entry["data"])
                        etag = collection[items][copy]["etag"]
                        record(state, "other", "put", name, copy, etag, entry["data"])
                        return {"found": True, "etag": etag, "collection": name, "resource": copy}
                    if body.get("remove"):
                        del collection[items][resource]
                        touch(store, collection, entry["data"])
                        record(state, "other", "delete", name, resource, entry["etag"], None, removed=entry["data"])
                        return {"found": True, "etag": entry["etag"], "collection": name, "resource": resource}
                    if body.get("if_match") is not None and body["if_match"] != entry["etag"]:
                        return {"found": True, "refused": 412, "etag": entry["etag"], "collection": name,
                                "resource": resource}
                    if body.get("text") is not None:
                        data = str(body["text"])
                    else:
                        data = _edited(entry["data"], marker, bool(body.get("unreadable")))
                    if data is None:
                        return {"found": False}
                    entry["data"] = data
                    entry["etag"] = next_etag(store)
                    touch(store, collection, data)
                    etag = entry["etag"]
                    record(state, "other", "put", name, resource, etag, data)
                    return {"found": True, "etag": etag, "collection": name, "resource": resource}
    return {"found": False}


def _restore(state, uid, stores):
    removed = _history(state).get("removed", {}).get(uid)
    if removed is None:
        return {"found": False}
    name, resource, data = removed
    for kind, store, collections, items in _collections(state):
        collection = collections.get(name)
        if collection is None or resource in collection[items]:
            continue
        next_etag, touch = stores[kind]
        etag = next_etag(store)
        collection[items][resource] = {"data": data, "etag": etag} if kind == "card" else \
            {"data": data, "no_data": False, "etag": etag}
        touch(store, collection, data)
        etag = collection[items][resource]["etag"]
        record(state, "other", "put", name, resource, etag, data)
        del _history(state)["removed"][uid]
        return {"found": True, "etag": etag, "collection": name, "resource": resource}
    return {"found": False}


def _collections(state):
    out = [("cal", state.dav, state.dav.get("calendars", {}), "resources")]
    cards = state.dav.get("cards")
    if cards:
        out.append(("card", cards, cards["books"], "cards"))
    return out

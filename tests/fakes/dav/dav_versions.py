"""How the DAV fake words a resource's ETag and a collection's version (its getetag, getctag and sync token), as
servers do it in different ways. A collection seeded with "version_from": MODE keeps that mode; any other takes its
store's, which POST /__fake/dav/versions {"calendars": MODE, "cards": MODE} sets from then on ("counter" unless set).

  "counter"      every write takes the next number: a version once seen never comes back
  "members"      an ETag is a hash of the text, the collection's version a hash of its members' names and ETags (as
                 Radicale makes them): a text put back as it was brings back its ETag, and the collection's version
                 with it
  "last_written" ETags count up, the collection's version is a hash of the text written last in it (created, changed
                 or moved in): a create, a delete and the same text again give back the version stored after that
                 text was first written

Either way but "counter" a version seen before comes back when the collection comes back to an earlier state. A
removal (a delete, a move out) under "last_written" takes the next number: a hash of the text removed could name the
version the collection had before, and no client could tell the removal from nothing.

The stores call `etag` and `version` under the state's lock, each with the text written (None for a removal)."""
import hashlib

MODES = ("counter", "members", "last_written")


def configure(state, body, stores):
    """`stores`: "calendars" and "cards" to their store (the dict whose "etags" counter it draws from)."""
    with state.lock:
        for kind, store in stores.items():
            mode = body.get(kind)
            if mode is not None:
                if mode not in MODES:
                    raise ValueError(f"no such version mode: {mode}")
                store["version_mode"] = mode
        return {kind: store.get("version_mode", "counter") for kind, store in stores.items()}


def mode_of(store, collection):
    return collection.get("version_from") or store.get("version_mode", "counter")


def _hash(text):
    return hashlib.sha1(text.encode("utf-8", "replace")).hexdigest()[:16]


def etag(store, collection, prefix, text):
    """A resource's ETag for `text` in `collection` as its mode words it (a counter unless "members")."""
    if mode_of(store, collection) == "members" and text is not None:
        return f'"{prefix}h{_hash(text)}"'
    return f'"{prefix}{next(store["etags"])}"'


def version(store, collection, prefix, members, text):
    """A collection's version after a write of `text` (None: a removal) among `members` (name -> entry)."""
    mode = mode_of(store, collection)
    if mode == "members":
        listing = "\n".join(f"{name} {entry['etag']}" for name, entry in sorted(members.items()))
        return f'"{prefix}m{_hash(listing)}"'
    if mode == "last_written" and text is not None:
        return f'"{prefix}l{_hash(text)}"'
    return f'"{prefix}{next(store["etags"])}"'

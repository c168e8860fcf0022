"""How the DAV fake words a resource's ETag and a collection's version (its getetag, getctag and sync token), as
servers do it in different ways: POST /__fake/dav/versions {"calendars": MODE, "cards": MODE} sets it per store.

  "counter"    (the default) every write takes the next number: a version once seen never comes back
  "members"    an ETag is a hash of the text, the collection's version a hash of its members' names and ETags: a
               text put back as it was brings back its ETag, and the collection's version with it
  "last_text"  ETags count up, the collection's version is a hash of the text written last in it: a create, a
               delete and the same text again give back the version stored after that text was first written

The stores call `etag` and `version` under the state's lock, each with the text written (None for a delete)."""
import hashlib

MODES = ("counter", "members", "last_text")


def configure(state, body, stores):
    """`stores`: "calendars" and "cards" to their store (the dict whose "etags" counter it draws from)."""
    with state.lock:
        for kind, store in stores.items():
            mode = body.get(kind)
            if mode is not None:
                if mode not in MODES:
                    raise ValueError(f"no such version mode: {mode}")
                store["version_mode"] = mode
        return {kind: mode_of(store) for kind, store in stores.items()}


def mode_of(store):
    return store.get("version_mode", "counter")


def _hash(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()[:16]


def etag(store, prefix, text):
    """A resource's ETag for `text` as the store's mode words it (a counter unless "members")."""
    if mode_of(store) == "members" and text is not None:
        return f'"{prefix}h{_hash(text)}"'
    return f'"{prefix}{next(store["etags"])}"'


def version(store, prefix, members, text):
    """A collection's version after a write of `text` (None: a delete) among `members` (name -> entry)."""
    mode = mode_of(store)
    if mode == "members":
        listing = "\n".join(f"{name} {entry['etag']}" for name, entry in sorted(members.items()))
        return f'"{prefix}m{_hash(listing)}"'
    if mode == "last_text" and text is not None:
        return f'"{prefix}l{_hash(text)}"'
    return f'"{prefix}{next(store["etags"])}"'

"""Collection versions a server derives from what a collection holds, for a collection seeded with "version_from":

  "members"      the version is a hash of the members' ETags, each a hash of the member's text (as Radicale makes
                 them): putting back a text brings back the member's ETag, and the collection's version with it
  "last_written" the version is a hash of the text of the member last written (created, changed, deleted or moved);
                 members' ETags are hashes of their texts too

Either way a version seen before comes back when the collection comes back to an earlier state, which a counter
never does. Without "version_from" the store's own counter stands."""
import hashlib


def _hash(text):
    return hashlib.sha1(text.encode("utf-8", "replace")).hexdigest()[:20]


def derived(collection):
    return collection.get("version_from") in ("members", "last_written")


def settle(collection, items, written=None):
    """After a write to `collection` (its members under `items`), `written` the text written or removed. Answers the
    new version, or None when the collection does not derive one."""
    mode = collection.get("version_from")
    if mode not in ("members", "last_written"):
        return None
    for entry in collection[items].values():
        entry["etag"] = f'"t{_hash(entry["data"])}"'
    if mode == "members":
        return f'"m{_hash("|".join(sorted(e["etag"] for e in collection[items].values())))}"'
    if written is not None:
        collection["last_written"] = written
    return f'"w{_hash(collection.get("last_written", ""))}"'

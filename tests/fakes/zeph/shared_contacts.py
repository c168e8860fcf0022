"""The shared-contacts service under /shared, behind the access-JWT check of the directory.

State (POST /__fake/shared_contacts {"contacts": [...], "categories": [...]}; either member left out keeps what is
there): contacts as the service keeps them (an "id", "person", "emails", "phones", the flags "favorite", "ai",
"deleted" and "categories" [{"id"}]), and the category dictionary [{"id", "name", "color"}].

Reads: GET /contact and /favorite (pages honouring offset, limit, search/fsearch, ai=1, deleted=1, category, and the
duplicate check's repeated email= and phone=), /contact/counts, /contact/{id}?deleted=true|false, /category,
/history/{id}?all_provider=true. A contact is served with its categories as the dictionary names them now.

Writes: POST /contact, PUT and PATCH /contact/{id} (multipart, the document in the part "data", a photo in
"upload_file"); DELETE /contact/{id} moves to the trash, with ?actually=true removes for good; POST
/contact/restore/{id} (an empty JSON object); DELETE /contact/empty; POST and DELETE /favorite/{id}; POST
/category {"name", "color"}, PUT /category/{id} {"id", "name", "color"}, DELETE /category/{id}. Every contact write
is recorded in the contact's history with the requester's user-email. An unknown contact or category: 404; a
favourite already set: 409, one not set: 404 on its DELETE; a category name already taken: code 419 in a 200
answer; the reserved category 0 cannot be changed or deleted: 403."""
import json
import time
import urllib.parse

from responses import json_response

PREFIX = "/shared/"


def fresh_state():
    return {"contacts": [], "categories": [], "history": {}, "next_id": 1001, "next_category": 1}


def control(store, body):
    if "contacts" in body:
        store["contacts"] = [dict(c) for c in body.get("contacts") or []]
        store["history"] = {}
    if "categories" in body:
        store["categories"] = [dict(c) for c in body.get("categories") or []]
        ids = [c["id"] for c in store["categories"] if isinstance(c.get("id"), int)]
        store["next_category"] = max(ids + [0]) + 1


def _not_found(message):
    return json_response(404, {"code": 404, "message": message})


def _ok(data=None):
    answer = {"code": 200, "message": "OK"}
    if data is not None:
        answer["data"] = data
    return json_response(200, answer)


def _queries(ctx):
    return urllib.parse.parse_qs(ctx.query or "", keep_blank_values=True)


def _last(queries, key, default=None):
    values = queries.get(key)
    return values[-1] if values else default


def _segment(rest, head):
    return urllib.parse.unquote(rest[len(head):])


def route(ctx, lock, store):
    """The answer to one request whose path begins with /shared/; the caller has checked the access token."""
    rest = ctx.path[len(PREFIX):]
    with lock:
        if rest == "category" or rest.startswith("category/"):
            return _category(ctx, store, rest)
        if rest.startswith("history/") and ctx.method == "GET":
            return _history(store, _segment(rest, "history/"))
        if rest.startswith("favorite/") and ctx.method in ("POST", "DELETE"):
            return _favorite(ctx, store, _segment(rest, "favorite/"))
        if rest.startswith("contact/restore/") and ctx.method == "POST":
            return _restore(ctx, store, _segment(rest, "contact/restore/"))
        if rest == "contact/empty" and ctx.method == "DELETE":
            store["contacts"] = [c for c in store["contacts"] if not c.get("deleted")]
            return _ok()
        if rest.startswith("contact/") and ctx.method == "DELETE":
            return _delete(ctx, store, _segment(rest, "contact/"))
        if ctx.method in ("POST", "PUT", "PATCH") and (rest == "contact" or rest.startswith("contact/")):
            return _write(ctx, store, rest)
        if ctx.method == "GET":
            return _read(ctx, store, rest)
    return _not_found(f"no route {ctx.method} {ctx.path}")


def _find(store, wanted):
    """By id, through an index kept beside the list and built again once the list was replaced: a call that deletes
    ten thousand contacts would otherwise cost the fake seconds of searching. A write that adds or removes one drops
    the index."""
    index = store.get("by_id")
    if index is None or index[0] is not store["contacts"]:
        index = (store["contacts"], {str(c.get("id")): c for c in store["contacts"]})
        store["by_id"] = index
    return index[1].get(wanted)


def _served(store, contact):
    """The contact as the service answers it: its categories named and coloured by the dictionary of now."""
    out = dict(contact)
    known = {c["id"]: c for c in store["categories"]}
    refs = [k for k in contact.get("categories") or [] if isinstance(k, dict)]
    out["categories"] = [{"id": k["id"], "name": known[k["id"]].get("name"), "color": known[k["id"]].get("color")}
                         for k in refs if k.get("id") in known]
    return out


def _record(ctx, store, contact_id, action, diff=None):
    row = {"provider_email": ctx.header("user-email") or "", "target_action": action, "created_at": int(time.time())}
    if diff is not None:
        row["content_diff"] = diff
    store["history"].setdefault(str(contact_id), []).append(row)


def _matches(contact, text):
    text = text.lower()
    person = contact.get("person") or {}
    names = [person.get("display_name"), person.get("first_name"), person.get("last_name")]
    names += [e.get("email") for e in contact.get("emails") or [] if isinstance(e, dict)]
    return any(isinstance(n, str) and text in n.lower() for n in names)


def _carries(contact, emails, phones):
    """Whether the contact already holds one of the addresses (ignoring case) or numbers: the duplicate check."""
    held = {e.get("email", "").lower() for e in contact.get("emails") or [] if isinstance(e, dict)}
    numbers = {p.get("number") for p in contact.get("phones") or [] if isinstance(p, dict)}
    return any(e.lower() in held for e in emails) or any(p in numbers for p in phones)


def _read(ctx, store, rest):
    contacts = store["contacts"]
    queries = _queries(ctx)
    if rest == "contact/counts":
        live = [c for c in contacts if not c.get("deleted")]
        return json_response(200, {"data": {"total": len(live), "ai": sum(1 for c in live if c.get("ai")),
                                            "favorite": sum(1 for c in live if c.get("favorite")),
                                            "trash": sum(1 for c in contacts if c.get("deleted"))}})
    if rest.startswith("contact/"):
        contact = _find(store, _segment(rest, "contact/"))
        deleted = _last(queries, "deleted") == "true"
        if contact is None or bool(contact.get("deleted")) != deleted:
            return _not_found("no such contact")
        return json_response(200, {"data": _served(store, contact)})
    if rest not in ("contact", "favorite"):
        return _not_found(f"no route {ctx.path}")
    chosen = [c for c in contacts if bool(c.get("deleted")) == (_last(queries, "deleted") == "1")]
    if rest == "favorite":
        chosen = [c for c in chosen if c.get("favorite")]
    if _last(queries, "ai") == "1":
        chosen = [c for c in chosen if c.get("ai")]
    if "category" in queries:
        wanted = _last(queries, "category")
        chosen = [c for c in chosen if any(isinstance(k, dict) and str(k.get("id")) == wanted
                                           for k in c.get("categories") or [])]
    if "email" in queries or "phone" in queries:
        chosen = [c for c in chosen if _carries(c, queries.get("email", []), queries.get("phone", []))]
    text = _last(queries, "search", _last(queries, "fsearch"))
    if text:
        chosen = [c for c in chosen if _matches(c, text)]
    try:
        offset, limit = int(_last(queries, "offset", "0")), int(_last(queries, "limit", "50"))
    except ValueError:
        return json_response(400, {"code": 400, "message": "offset and limit must be integers"})
    page = chosen[max(offset, 0):max(offset, 0) + max(limit, 0)]
    return json_response(200, {"total": len(chosen), "data": [_served(store, c) for c in page]})


def _history(store, contact_id):
    if _find(store, contact_id) is None:
        return _not_found("no such contact")
    return json_response(200, {"data": list(store["history"].get(contact_id, []))})


def _delete(ctx, store, contact_id):
    contact = _find(store, contact_id)
    if contact is None:
        return _not_found("no such contact")
    if _last(_queries(ctx), "actually") == "true":
        store["contacts"].remove(contact)
        store.pop("by_id", None)
        store["history"].pop(contact_id, None)
        return _ok()
    contact["deleted"] = True
    _record(ctx, store, contact_id, "delete")
    return _ok()


def _json_object(ctx):
    try:
        value = json.loads(ctx.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def _restore(ctx, store, contact_id):
    if _json_object(ctx) is None:
        return json_response(400, {"code": 400, "message": "body must be a JSON object"})
    contact = _find(store, contact_id)
    if contact is None:
        return _not_found("no such contact")
    contact["deleted"] = False
    _record(ctx, store, contact_id, "restore")
    return _ok()


def _favorite(ctx, store, contact_id):
    contact = _find(store, contact_id)
    if contact is None:
        return _not_found("no such contact")
    if ctx.method == "DELETE":
        if not contact.get("favorite"):
            return _not_found("not a favourite")
        contact["favorite"] = False
        return _ok()
    if _json_object(ctx) is None:
        return json_response(400, {"code": 400, "message": "body must be a JSON object"})
    if contact.get("favorite"):
        return json_response(409, {"code": 409, "message": "already a favourite"})
    contact["favorite"] = True
    return _ok()


def _form_parts(ctx):
    return {part["name"]: part for part in ctx.whole_parts or []}


def _write(ctx, store, rest):
    """A contact write: the document of the part "data" is the contact (PUT), is merged into it (PATCH) or makes
    a new one (POST); "photo": null in it removes the photo, a part "upload_file" sets a new one."""
    if (ctx.method == "POST") != (rest == "contact"):
        return _not_found(f"no route {ctx.method} {ctx.path}")
    parts = _form_parts(ctx)
    try:
        document = json.loads(parts["data"]["data"].decode("utf-8"))
    except (KeyError, UnicodeDecodeError, ValueError):
        document = None
    if not isinstance(document, dict):
        return json_response(400, {"code": 400, "message": "data must be a JSON object"})
    upload = parts.get("upload_file")
    if ctx.method == "POST":
        contact = {"id": store["next_id"]}
        store["next_id"] += 1
        store["contacts"].append(contact)
        store.pop("by_id", None)
    else:
        contact = _find(store, _segment(rest, "contact/"))
        if contact is None or contact.get("deleted"):
            return _not_found("no such contact")
        if ctx.method == "PUT":
            kept = {key: contact[key] for key in ("id", "photo", "favorite") if key in contact}
            contact.clear()
            contact.update(kept)
    contact.update({key: value for key, value in document.items() if key not in ("id", "photo")})
    if "photo" in document and document["photo"] is None:
        contact.pop("photo", None)
    if upload is not None:
        base = ctx.origins[ctx.origin]
        contact["photo"] = {"url": f"{base}/shared/photo/{contact['id']}", "size": len(upload["data"]),
                            "content_type": upload["content_type"], "filename": upload["filename"]}
    _record(ctx, store, contact["id"], "create" if ctx.method == "POST" else "update",
            {"fields": sorted(key for key in document if key != "id")})
    return _ok(_served(store, contact))


def _category_answer(category, store):
    counted = sum(1 for c in store["contacts"] if not c.get("deleted") and
                  any(isinstance(k, dict) and k.get("id") == category["id"] for k in c.get("categories") or []))
    return {"id": category["id"], "name": category.get("name"), "color": category.get("color"), "count": counted}


def _category(ctx, store, rest):
    categories = store["categories"]
    if rest == "category":
        if ctx.method == "GET":
            return json_response(200, {"code": 200, "data": [_category_answer(c, store) for c in categories]})
        if ctx.method != "POST":
            return _not_found(f"no route {ctx.method} {ctx.path}")
        body = _json_object(ctx)
        if body is None or not isinstance(body.get("name"), str) or not isinstance(body.get("color"), str):
            return json_response(400, {"code": 400, "message": "name and color are required"})
        if any(c.get("name") == body["name"] for c in categories):
            return json_response(200, {"code": 419, "message": "category name already in use"})
        category = {"id": store["next_category"], "name": body["name"], "color": body["color"]}
        store["next_category"] += 1
        categories.append(category)
        return _ok(_category_answer(category, store))
    try:
        wanted = int(rest[len("category/"):])
    except ValueError:
        return _not_found(f"no route {ctx.path}")
    category = next((c for c in categories if c.get("id") == wanted), None)
    if ctx.method not in ("PUT", "DELETE"):
        return _not_found(f"no route {ctx.method} {ctx.path}")
    if wanted == 0:
        return json_response(403, {"code": 403, "message": "the reserved category cannot change"})
    if category is None:
        return _not_found("no such category")
    if ctx.method == "DELETE":
        categories.remove(category)
        for contact in store["contacts"]:
            contact["categories"] = [k for k in contact.get("categories") or []
                                     if not (isinstance(k, dict) and k.get("id") == wanted)]
        return _ok()
    body = _json_object(ctx)
    if body is None or body.get("id") != wanted or not isinstance(body.get("name"), str) or \
            not isinstance(body.get("color"), str):
        return json_response(400, {"code": 400, "message": "id (the path's), name and color are required"})
    if any(c.get("name") == body["name"] and c is not category for c in categories):
        return json_response(200, {"code": 419, "message": "category name already in use"})
    category.update({"name": body["name"], "color": body["color"]})
    return _ok(_category_answer(category, store))

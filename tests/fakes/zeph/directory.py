"""The organisation directory's routes behind the access-JWT check: the organisation chart (GET
/v1/org_chart/get_org_chart, the payload and ETag set by POST /__fake/orgchart, 304 when If-None-Match names that
ETag; nothing set: 404) and the shared-contacts service under /shared (the contacts set by POST
/__fake/shared_contacts {"contacts": [...]}: GET /shared/contact and /shared/favorite honour offset, limit, search,
fsearch, ai, deleted and category; GET /shared/contact/counts; GET /shared/contact/{id}?deleted=; an unknown id:
404; the contact writes, multipart with the document in the part "data" and a photo in "upload_file": POST
/shared/contact creates (ids from 1001), PUT /shared/contact/{id} replaces, PATCH merges the document's members
into the contact; a "data" part that is not a JSON object: 400). The requests' Workspace-Id and user-email headers
are in the journal with every other header. The GraphQL query getWorkspaceInfo answers the role set for a
workspace by POST /__fake/workspace_role {"workspace_id", "role"} (any JSON; without "role" the workspace is
unknown and the answer a GraphQL error)."""
import json
import threading
import urllib.parse

from responses import Response, json_response
from tokens import TokenError

ORGCHART_PATH = "/v1/org_chart/get_org_chart"


SHARED_PREFIX = "/shared/"


def fresh_state():
    return {"orgchart": None, "contacts": [], "roles": {}, "next_id": 1001, "lock": threading.Lock()}


def handles(ctx):
    return ctx.path == ORGCHART_PATH or ctx.path.startswith(SHARED_PREFIX)


def route(ctx, access):
    try:
        access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return json_response(401, {"code": 401, "message": str(error)})
    if ctx.path == ORGCHART_PATH:
        return _orgchart(ctx)
    if ctx.path.startswith(SHARED_PREFIX):
        return _shared(ctx)
    return json_response(404, {"code": 404, "message": f"no route {ctx.path}"})


def _orgchart(ctx):
    if ctx.method != "GET":
        return json_response(405, {"code": 405, "message": "GET only"})
    store = ctx.state.directory
    with store["lock"]:
        chart = store["orgchart"]
    if chart is None:
        return json_response(404, {"code": 404, "message": "no organisation chart"})
    etag = chart.get("etag")
    if etag is not None and ctx.header("If-None-Match") == etag:
        return Response(304, b"", [("ETag", etag)], content_type=None)
    headers = [("ETag", etag)] if etag is not None else []
    body = chart["payload"]
    text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)
    return Response(200, text, headers)


def control_orgchart(state, body):
    """{"payload": any JSON (a string is sent verbatim), "etag": text or null}; a null payload removes the chart."""
    store = state.directory
    with store["lock"]:
        if body.get("payload") is None:
            store["orgchart"] = None
        else:
            store["orgchart"] = {"payload": body["payload"], "etag": body.get("etag")}


def _query(ctx):
    return {key: values[-1] for key, values in urllib.parse.parse_qs(ctx.query or "", keep_blank_values=True).items()}


def _matches(contact, text):
    text = text.lower()
    person = contact.get("person") or {}
    names = [person.get("display_name"), person.get("first_name"), person.get("last_name")]
    names += [e.get("email") for e in contact.get("emails") or [] if isinstance(e, dict)]
    return any(isinstance(n, str) and text in n.lower() for n in names)


def _shared(ctx):
    store = ctx.state.directory
    rest = ctx.path[len(SHARED_PREFIX):]
    query = _query(ctx)
    if ctx.method in ("POST", "PUT", "PATCH") and (rest == "contact" or rest.startswith("contact/")):
        return _write(ctx, store, rest)
    if ctx.method != "GET":
        return json_response(404, {"code": 404, "message": f"no route {ctx.path}"})
    with store["lock"]:
        contacts = [dict(c) for c in store["contacts"]]
    if rest == "contact/counts":
        live = [c for c in contacts if not c.get("deleted")]
        return json_response(200, {"data": {"total": len(live), "ai": sum(1 for c in live if c.get("ai")),
                                            "favorite": sum(1 for c in live if c.get("favorite")),
                                            "trash": sum(1 for c in contacts if c.get("deleted"))}})
    if rest.startswith("contact/"):
        wanted = urllib.parse.unquote(rest[len("contact/"):])
        deleted = query.get("deleted") == "true"
        for c in contacts:
            if str(c.get("id")) == wanted and bool(c.get("deleted")) == deleted:
                return json_response(200, {"data": c})
        return json_response(404, {"code": 404, "message": "no such contact"})
    if rest not in ("contact", "favorite"):
        return json_response(404, {"code": 404, "message": f"no route {ctx.path}"})
    chosen = [c for c in contacts if bool(c.get("deleted")) == (query.get("deleted") == "1")]
    if rest == "favorite":
        chosen = [c for c in chosen if c.get("favorite")]
    if query.get("ai") == "1":
        chosen = [c for c in chosen if c.get("ai")]
    if "category" in query:
        chosen = [c for c in chosen if any(isinstance(k, dict) and str(k.get("id")) == query["category"]
                                           for k in c.get("categories") or [])]
    text = query.get("search", query.get("fsearch"))
    if text:
        chosen = [c for c in chosen if _matches(c, text)]
    try:
        offset, limit = int(query.get("offset", "0")), int(query.get("limit", "50"))
    except ValueError:
        return json_response(400, {"code": 400, "message": "offset and limit must be integers"})
    page = chosen[max(offset, 0):max(offset, 0) + max(limit, 0)]
    return json_response(200, {"total": len(chosen), "data": page})


def control_shared_contacts(state, body):
    store = state.directory
    with store["lock"]:
        store["contacts"] = list(body.get("contacts") or [])


def _form_parts(ctx):
    return {part["name"]: part for part in ctx.whole_parts or []}


def _write(ctx, store, rest):
    """A contact write: the document of the part "data" is the contact (PUT), is merged into it (PATCH) or makes
    a new one (POST); "photo": null in it removes the photo, a part "upload_file" sets a new one."""
    if (ctx.method == "POST") != (rest == "contact"):
        return json_response(404, {"code": 404, "message": f"no route {ctx.method} {ctx.path}"})
    parts = _form_parts(ctx)
    try:
        document = json.loads(parts["data"]["data"].decode("utf-8"))
    except (KeyError, UnicodeDecodeError, ValueError):
        document = None
    if not isinstance(document, dict):
        return json_response(400, {"code": 400, "message": "data must be a JSON object"})
    upload = parts.get("upload_file")
    with store["lock"]:
        if ctx.method == "POST":
            contact = {"id": store["next_id"]}
            store["next_id"] += 1
            store["contacts"].append(contact)
        else:
            wanted = urllib.parse.unquote(rest[len("contact/"):])
            contact = next((c for c in store["contacts"] if str(c.get("id")) == wanted and not c.get("deleted")), None)
            if contact is None:
                return json_response(404, {"code": 404, "message": "no such contact"})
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
        answer = dict(contact)
    return json_response(200, {"code": 200, "message": "OK", "data": answer})


def handles_graphql(request):
    return "getWorkspaceInfo" in request.names


def graphql_answer(ctx, graphql_error, access):
    try:
        access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return graphql_error(401, str(error))
    variables = ctx.graphql.variables or {}
    workspace = variables.get("workspaceId")
    if not isinstance(workspace, int) or isinstance(workspace, bool):
        message = 'Variable "$workspaceId" got invalid value; Int cannot represent a non-integer value'
        return json_response(200, {"errors": [{"message": message}], "data": None})
    store = ctx.state.directory
    with store["lock"]:
        known = str(workspace) in store["roles"]
        role = store["roles"].get(str(workspace))
    if not known:
        return json_response(200, {"errors": [{"message": "workspace not found", "path": ["getWorkspaceInfo"]}],
                                   "data": {"getWorkspaceInfo": None}})
    return json_response(200, {"data": {"getWorkspaceInfo": {"role": role}}})


def control_workspace_role(state, body):
    store = state.directory
    with store["lock"]:
        if "role" in body:
            store["roles"][str(body["workspace_id"])] = body["role"]
        else:
            store["roles"].pop(str(body["workspace_id"]), None)

"""The organisation directory's routes behind the access-JWT check: the organisation chart (GET
/v1/org_chart/get_org_chart, the payload and ETag set by POST /__fake/orgchart, 304 when If-None-Match names that
ETag; nothing set: 404), the organisation units of the shared calendars (GET /v1/ou_calendar/ous: the list set by
POST /__fake/ou_calendar {"ou_list": [{"ou", "ou_name"}], "etag"}, none at first, 304 when If-None-Match names the
ETag) and the shared-contacts service under /shared (shared_contacts.py). The requests'
Workspace-Id and user-email headers are in the journal with every other header. The GraphQL query
getWorkspaceInfo answers the role set for a workspace by POST /__fake/workspace_role {"workspace_id", "role"} (any
JSON; without "role" the workspace is unknown and the answer a GraphQL error)."""
import json
import threading

import shared_contacts
from responses import Response, json_response
from tokens import TokenError

ORGCHART_PATH = "/v1/org_chart/get_org_chart"
OU_PATH = "/v1/ou_calendar/ous"
NO_UNITS = {"ou_list": [], "etag": '"ous-none"'}


def fresh_state():
    return {"orgchart": None, "ous": dict(NO_UNITS), "shared": shared_contacts.fresh_state(), "roles": {},
            "lock": threading.Lock()}


def handles(ctx):
    return ctx.path in (ORGCHART_PATH, OU_PATH) or ctx.path.startswith(shared_contacts.PREFIX)


def route(ctx, access):
    try:
        access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return json_response(401, {"code": 401, "message": str(error)})
    if ctx.path == ORGCHART_PATH:
        return _orgchart(ctx)
    if ctx.path == OU_PATH:
        return _units(ctx)
    if ctx.path.startswith(shared_contacts.PREFIX):
        store = ctx.state.directory
        return shared_contacts.route(ctx, store["lock"], store["shared"])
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


def _units(ctx):
    if ctx.method != "GET":
        return json_response(405, {"code": 405, "message": "GET only"})
    store = ctx.state.directory
    with store["lock"]:
        units = dict(store.get("ous") or NO_UNITS)
    etag = units["etag"]
    if ctx.header("If-None-Match") == etag:
        return Response(304, b"", [("ETag", etag)], content_type=None)
    return Response(200, json.dumps({"code": 200, "data": {"ou_list": units["ou_list"]}}, ensure_ascii=False),
                    [("ETag", etag)])


def control_units(state, body):
    """{"ou_list": [{"ou", "ou_name"}], "etag": text}: what the unit list answers from now on."""
    store = state.directory
    with store["lock"]:
        store["ous"] = {"ou_list": list(body.get("ou_list") or []), "etag": body.get("etag") or '"ous-set"'}


def control_orgchart(state, body):
    """{"payload": any JSON (a string is sent verbatim), "etag": text or null}; a null payload removes the chart."""
    store = state.directory
    with store["lock"]:
        if body.get("payload") is None:
            store["orgchart"] = None
        else:
            store["orgchart"] = {"payload": body["payload"], "etag": body.get("etag")}


def control_shared_contacts(state, body):
    store = state.directory
    with store["lock"]:
        shared_contacts.control(store["shared"], body)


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

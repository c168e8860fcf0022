"""The backend's routes as the client meets them; every answer is a handler.Response."""
import datetime
import hashlib
import urllib.parse
import json
import secrets
import time

import aliases
import directory
import dav_routes
import google_routes
import imap_login
import schedule_routes
import mailbox_settings
import mail_services
import search_service
import signatures
import user_setting
import sentry_routes
import suite_routes
from envelope import EnvelopeError
from responses import Response, json_response
from tokens import TokenError

REGISTER_PREFIX = "/v1/auth/register/"


def route(ctx):
    if ctx.path.startswith(suite_routes.PREFIX + "/"):
        return suite_routes.route(ctx)
    if ctx.path.startswith(google_routes.PREFIX + "/"):
        return google_routes.route(ctx)
    if ctx.path == dav_routes.PREFIX or ctx.path.startswith(dav_routes.PREFIX + "/"):
        return dav_routes.route(ctx)
    if ctx.path.startswith(schedule_routes.PREFIX + "/"):
        return schedule_routes.route(ctx)
    if user_setting.handles(ctx):
        return user_setting.route(ctx, _access)
    if mail_services.handles(ctx):
        return mail_services.route(ctx)
    if search_service.handles(ctx):
        return search_service.route(ctx)
    if directory.handles(ctx):
        return directory.route(ctx, _access)
    if mailbox_settings.handles(ctx):
        return mailbox_settings.route(ctx, _access)
    if ctx.path.startswith(sentry_routes.PREFIX + "/"):
        return sentry_routes.route(ctx)
    handler = _ROUTES.get((ctx.method, ctx.path))
    if handler is not None:
        return handler(ctx)
    if ctx.path.startswith("/mailbox/member/aliases"):
        return _authed(ctx) or aliases.route(ctx) or json_response(405, {"message": "not allowed here"})
    if ctx.method == "POST" and ctx.path.startswith(REGISTER_PREFIX):
        return register(ctx)
    if ctx.path in ("/v1/echo", "/v1/upload") or ctx.path.startswith("/v1/echo/"):
        return echo(ctx)
    if ctx.path.startswith("/v1/authed/"):
        return authed_echo(ctx)
    if any(path == ctx.path for _, path in _ROUTES):
        return json_response(405, {"code": 405, "message": f"{ctx.method} not allowed here"})
    return json_response(404, {"code": 404, "message": f"no route {ctx.path}"})


def _json_body(ctx):
    try:
        return json.loads(ctx.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


def _refuse(ctx, status, message):
    ctx.entry["error"] = message
    return json_response(status, {"code": status, "message": message})


def _access(ctx):
    """The claims of the request's "JWT <access>" Authorization; TokenError when it is refused."""
    value = ctx.header("Authorization")
    if value is None:
        raise TokenError("Authorization header missing")
    scheme, _, token = value.partition(" ")
    if scheme != "JWT" or not token:
        raise TokenError("Authorization scheme must be JWT")
    return ctx.state.tokens.check_access(token)


def _authed(ctx):
    """None when the access token is good, else the 401 to answer."""
    try:
        _access(ctx)
        return None
    except TokenError as error:
        return _refuse(ctx, 401, str(error))


def _landing(ctx, provider):
    """The landing page request: where the user signs in. Both origins serve it (the second one stands for an
    organisation's own server address)."""
    body = _json_body(ctx)
    if not isinstance(body, dict) or not isinstance(body.get("email"), str):
        return _refuse(ctx, 400, '"email" missing')
    with ctx.state.lock:
        code = ctx.state.settings["landing_code"]
        forced_url = ctx.state.settings["landing_url"]
    if code != 200:
        return json_response(200, {"code": code, "message": "landing refused"})
    base = ctx.origins[ctx.origin]
    query = urllib.parse.urlencode({"email": body["email"]})
    if provider == "gmail":
        url = f"{base}/google/signin?{query}&hl=en&prompt=consent"
    else:
        url = f"{base}/suite/landing?{query}"
    if forced_url is not None:
        url = forced_url
    return json_response(200, {"code": 200, "message": "OK", "data": {"auth_url": url}})


def landing_gmail(ctx):
    return _landing(ctx, "gmail")


def landing_brimlet(ctx):
    return _landing(ctx, "brimlet")


def appconfig(ctx):
    body = _json_body(ctx)
    if not isinstance(body, dict) or not isinstance(body.get("email"), str):
        return _refuse(ctx, 400, '"email" missing')
    with ctx.state.lock:
        answer = ctx.state.appconfig.get(body["email"].lower())
    if answer is None:
        return json_response(200, {"code": 404, "message": "no configuration for this address"})
    return json_response(200, answer)


def verify_imap(ctx):
    body = _json_body(ctx)
    if (not isinstance(body, dict) or not all(isinstance(body.get(key), str) for key in ("email", "password", "host"))
            or not isinstance(body.get("port"), int)):
        return _refuse(ctx, 400, 'needs "email", "password", "host" (strings) and "port" (integer)')
    with ctx.state.lock:
        target = ctx.state.imap or {"host": body["host"], "port": body["port"]}
    code, message = imap_login.verify(target, body["email"], body["password"], ctx.state.cert_path)
    return json_response(200, {"code": code, "message": message})


def workspace(ctx):
    refused = _authed(ctx)
    if refused:
        return refused
    body = _json_body(ctx)
    if not isinstance(body, dict) or not isinstance(body.get("workspace_id"), str):
        return _refuse(ctx, 400, '"workspace_id" must be a string')
    with ctx.state.lock:
        config = ctx.state.workspaces.get(body["workspace_id"])
    if config is None:
        return _refuse(ctx, 404, "workspace not found")
    return json_response(200, {"code": 200, "message": "OK", "data": {"config": config}})


def ipcheck(ctx):
    refused = _authed(ctx)
    if refused:
        return refused
    with ctx.state.lock:
        verdict = dict(ctx.state.ipcheck)
    answer = {"allowed": verdict["allowed"], "ip": ctx.client_ip, "reason": verdict.get("reason")}
    return json_response(200 if verdict["allowed"] else 403, answer)


def member(ctx):
    """The member record with the mailbox's IMAP figures; only the imapinfo form is served."""
    refused = _authed(ctx)
    if refused:
        return refused
    imapinfo = urllib.parse.parse_qs(ctx.query).get("imapinfo")
    if imapinfo == ["false"]:
        return aliases.listing(ctx)
    if imapinfo != ["true"]:
        return _refuse(ctx, 400, "imapinfo=true or imapinfo=false required")
    with ctx.state.lock:
        body = ctx.state.member
    return Response(200, body.encode("utf-8"))


def notice(ctx):
    with ctx.state.lock:
        current = ctx.state.notice
    if current is None:
        return json_response(404, {"message": "no notice"})
    body, etag = current
    asked = ctx.header("If-None-Match")
    if etag and asked is not None:
        tags = [tag.strip() for tag in asked.split(",")]
        if etag in tags or "*" in tags:
            return Response(304, headers=[("ETag", etag)])
    return Response(200, body, headers=[("ETag", etag)] if etag else [])


def public_key(ctx):
    with ctx.state.lock:
        shape = ctx.state.settings["public_key_shape"]
        version = ctx.state.settings["key_version"]
    key = {"publicKey": ctx.state.key.pem, "version": version}
    if shape == "flat":
        return json_response(200, key)
    return json_response(200, {"code": 200, "message": "OK", "data": key})


def register(ctx):
    # The client sends the version as one percent-encoded path segment.
    version = urllib.parse.unquote(ctx.path[len(REGISTER_PREFIX):])
    with ctx.state.lock:
        current = ctx.state.settings["key_version"]
    if version != current:
        return _refuse(ctx, 404, f"unknown key version {version!r}")
    if ctx.header("Authorization") is not None:
        refused = _authed(ctx)
        if refused:
            return refused
    envelope = _json_body(ctx)
    try:
        payload = ctx.state.key.open(envelope)
    except EnvelopeError as error:
        return _refuse(ctx, 400, str(error))
    ctx.entry["payload"] = payload
    email = payload.get("email") if isinstance(payload, dict) else None
    if not isinstance(email, str) or not email:
        return _refuse(ctx, 400, 'payload has no "email"')
    digest = payload.get("connectionDigest")
    if not isinstance(digest, str) or not digest:
        digest = "cd-" + hashlib.sha256(email.lower().encode()).hexdigest()[:16]
    with ctx.state.lock:
        ctx.state.digests[email.lower()] = digest
    access, refresh = ctx.state.tokens.issue(email)
    ctx.entry["issued"] = {"access": access, "refresh": refresh}
    return json_response(200, {"code": 200, "message": "OK", "data": {
        "pAccessToken": access, "pRefreshToken": refresh, "connection_digest": digest}})


def _graphql_error(status, message, extra=None):
    answer = {"errors": [{"message": message, "locations": [], "path": []}], "data": extra}
    return json_response(status, answer)


def graphql(ctx):
    request = ctx.graphql
    if request.error:
        ctx.entry["error"] = request.error
        return _graphql_error(400, request.error)
    if "RefreshReworkToken" in request.names or request.field == "refreshToken":
        return _refresh(ctx)
    if "obtainAccessToken" in request.names:
        return _obtain(ctx)
    if signatures.handles(request):
        return signatures.answer(ctx, _graphql_error, _access)
    if directory.handles_graphql(request):
        return directory.graphql_answer(ctx, _graphql_error, _access)
    if request.field == "echo" or "Echo" in request.names:
        try:
            _access(ctx)
        except TokenError as error:
            ctx.entry["error"] = str(error)
            return _graphql_error(401, str(error))
        return json_response(200, {"data": {"echo": {
            "operationName": request.operation, "variables": request.variables}}})
    message = f'Cannot query field "{request.field}" on type "Query".'
    ctx.entry["error"] = message
    answer = {"errors": [{"message": message, "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}}], "data": None}
    return json_response(200, answer)


def _refresh(ctx):
    value = ctx.header("Authorization") or ""
    scheme, _, token = value.partition(" ")
    try:
        if scheme != "JWT" or not token:
            raise TokenError("Authorization header must carry the refresh token as JWT")
        subject, access, refresh = ctx.state.tokens.rotate(token)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return _graphql_error(401, str(error), {"refreshToken": None})
    claims = ctx.state.tokens.claims(refresh)
    return json_response(200, {"data": {"refreshToken": {
        "token": access, "refreshToken": refresh,
        "payload": {"sub": subject, "exp": claims["exp"], "origIat": claims["iat"]},
        "refreshExpiresIn": claims["exp"]}}})


def _obtain(ctx):
    try:
        claims = _access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return _graphql_error(401, str(error), {"obtainAccessToken": None})
    with ctx.state.lock:
        lifetime = int(ctx.state.settings["obtain_lifetime_s"])
        form = ctx.state.settings["obtain_expires_format"]
    expires = time.time() + lifetime
    result = {"accessToken": "ya29.fake-" + secrets.token_urlsafe(24), "ok": True, "errors": None}
    # The Google APIs of the fake take the token for the address it was obtained for.
    variables = ctx.graphql.variables if isinstance(ctx.graphql.variables, dict) else {}
    email = variables.get("email") if isinstance(variables.get("email"), str) else claims.get("sub", "")
    with ctx.state.lock:
        ctx.state.google["tokens"][result["accessToken"]] = {"email": email}
    if form == "ms":
        result["expiresAt"] = int(expires * 1000)
    elif form == "rfc3339":
        result["expiresAt"] = datetime.datetime.fromtimestamp(int(expires), datetime.timezone.utc).isoformat()
    elif form != "absent":
        result["expiresAt"] = int(expires)
    return json_response(200, {"data": {"obtainAccessToken": result}})


def echo(ctx):
    entry = ctx.entry
    answer = {"method": ctx.method, "path": ctx.path, "query": ctx.query, "origin": entry["origin"],
              "headers": entry["headers"], "body_size": entry["body_size"], "body_sha256": entry["body_sha256"],
              "parts": [{key: part.get(key) for key in ("name", "filename", "content_type", "size", "sha256")}
                        for part in entry["parts"] or []]}
    return json_response(200, answer)


def authed_echo(ctx):
    return _authed(ctx) or echo(ctx)


_ROUTES = {
    ("POST", "/v1/provisioning/appconfig"): appconfig,
    ("POST", "/v1/auth/verifying/imap"): verify_imap,
    ("POST", "/v1/provisioning/workspace"): workspace,
    ("GET", "/mailbox/member/ipcheck"): ipcheck,
    ("GET", "/mailbox/member"): member,
    ("GET", "/notice.json"): notice,
    ("GET", "/v1/provisioning/public_key/json"): public_key,
    ("POST", "/graphql"): graphql,
    ("POST", "/v1/auth/landing/gmail"): landing_gmail,
    ("POST", "/v1/auth/landing/brimlet"): landing_brimlet,
}

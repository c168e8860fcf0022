"""Google's side of a Gmail web sign-in, mounted by the fake backend under "/google": the identity page, which ends
with the redirect to the app's callback scheme carrying the landing page's token, and the OAuth user-info record."""
import secrets
import urllib.parse

import calendar_routes
import gmail_routes
import gmail_write_routes
import people_routes
import tasks_routes
from responses import Response, json_response

PREFIX = "/google"

DEFAULT_SETTINGS = {
    "google_email": None,      # the account Google reports; None: the one the sign-in asked for
    "google_name": "Gmail User",
    "google_picture": "https://lh3.example/photo.jpg",
    "google_scope": ("https://mail.google.com/ openid https://www.googleapis.com/auth/userinfo.email"),
}


def fresh_state():
    return {"tokens": {}}


def route(ctx):
    path = ctx.path[len(PREFIX):]
    if path == gmail_routes.PREFIX or path.startswith(gmail_routes.PREFIX + "/"):
        written = gmail_write_routes.route(ctx, path[len(gmail_routes.PREFIX):])
        return written if written is not None else gmail_routes.route(ctx, path[len(gmail_routes.PREFIX):])
    if path == calendar_routes.PREFIX or path.startswith(calendar_routes.PREFIX + "/"):
        return calendar_routes.route(ctx, path[len(calendar_routes.PREFIX):])
    if path == tasks_routes.PREFIX or path.startswith(tasks_routes.PREFIX + "/"):
        return tasks_routes.route(ctx, path[len(tasks_routes.PREFIX):])
    if path == people_routes.PREFIX or path.startswith(people_routes.PREFIX + "/"):
        return people_routes.route(ctx, path[len(people_routes.PREFIX):])
    if ctx.method == "GET" and path == "/signin":
        return signin(ctx)
    if ctx.method == "GET" and path == "/oauth2/v3/userinfo":
        return userinfo(ctx)
    return json_response(404, {"error": f"no google route {ctx.method} {path}"})


def signin(ctx):
    asked = {k: v[0] for k, v in urllib.parse.parse_qs(ctx.query).items()}.get("email", "")
    with ctx.state.lock:
        email = ctx.state.settings["google_email"] or asked
        record = {"email": email, "name": ctx.state.settings["google_name"],
                  "picture": ctx.state.settings["google_picture"]}
        scope = ctx.state.settings["google_scope"]
        access = "ya29." + secrets.token_urlsafe(16)
        ctx.state.google["tokens"][access] = record
    query = urllib.parse.urlencode({"accessToken": access, "email": email, "exp": "3600", "allowedScope": scope})
    return Response(302, b"", [("Location", "derarevu-dorodi://callback?" + query)])


def userinfo(ctx):
    scheme, _, access = (ctx.header("Authorization") or "").partition(" ")
    with ctx.state.lock:
        record = ctx.state.google["tokens"].get(access) if scheme == "Bearer" else None
    if record is None:
        ctx.entry["error"] = "invalid_token"
        return Response(401, '{"error":"invalid_token"}')
    return json_response(200, record)

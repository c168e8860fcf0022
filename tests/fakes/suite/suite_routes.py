"""The groupware suite's OAuth side as the messenger sign-in and the web sign-in meet it, mounted by the fake
backend under "/suite": PKCE authorize, the pass-zero status, the token exchange, the user, and the landing page's
completion data that the test's page driver hands to the sign-in window's listener."""
import base64
import hashlib
import json
import secrets
import urllib.parse

from responses import Response, json_response

PREFIX = "/suite"

DEFAULT_SETTINGS = {
    "suite_email": "parleva-user@corp.test",  # the user the suite signs in
    "suite_name": "Parleva User",
    "suite_complete_after": -1,      # status polls answered "pending" before "completed"; -1: never completes
    "suite_steps": [],               # statuses answered first, in order ("mfa_required", ...)
    "suite_deeplink": False,         # the waiting page's Location carries a messenger deep link
    "landing_email": None,           # e-mail written into the web sign-in's token message; None: the one asked for
    "landing_email_field": True,     # False: the token message has no e-mail at all
}


def fresh_state():
    return {"flows": {}, "codes": {}, "launches": {}, "tokens": {}}


def _s(ctx):
    return ctx.state.suite


def _setting(ctx, key):
    return ctx.state.settings[key]


def route(ctx):
    path = ctx.path[len(PREFIX):]
    handler = _ROUTES.get((ctx.method, path))
    if handler is None:
        return json_response(404, {"error": f"no suite route {ctx.method} {path}"})
    return handler(ctx)


def _refuse(ctx, status, error):
    ctx.entry["error"] = error
    return json_response(status, {"error": error})


def _query(ctx):
    return {k: v[0] for k, v in urllib.parse.parse_qs(ctx.query, keep_blank_values=True).items()}


def authorize(ctx):
    q = _query(ctx)
    state_value = q.get("state")
    if not state_value or q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
        return _refuse(ctx, 400, "invalid_request")
    launch_id = "L" + secrets.token_hex(6)
    code = "c-" + secrets.token_urlsafe(12)
    with ctx.state.lock:
        flow = {"state": state_value, "challenge": q["code_challenge"], "redirect_uri": q.get("redirect_uri"),
                "client_id": q.get("client_id"), "lo": q.get("lo"), "launch_id": launch_id, "code": code,
                "polls": 0, "used": False}
        _s(ctx)["flows"][state_value] = flow
        _s(ctx)["codes"][code] = flow
        _s(ctx)["launches"][launch_id] = flow
        deeplink = _setting(ctx, "suite_deeplink")
    location = f"{ctx.origins['main']}{PREFIX}/pass-zero/wait?launch_id={launch_id}"
    if deeplink:
        location += "&deeplink=" + urllib.parse.quote(f"quorvane://pass-zero?launch_id={launch_id}", safe="")
    return Response(302, b"", [("Location", location)])


def status(ctx):
    launch_id = _query(ctx).get("launch_id")
    with ctx.state.lock:
        flow = _s(ctx)["launches"].get(launch_id)
        if flow is None:
            return _refuse(ctx, 404, "unknown launch")
        flow["polls"] += 1
        polls = flow["polls"]
        steps = list(_setting(ctx, "suite_steps"))
        after = int(_setting(ctx, "suite_complete_after"))
    if polls <= len(steps):
        return json_response(200, {"status": steps[polls - 1], "mfa_start_url": None})
    if after >= 0 and polls > len(steps) + after:
        redirect = "brimlet://auth?" + urllib.parse.urlencode({"code": flow["code"], "state": flow["state"]})
        return json_response(200, {"status": "completed", "redirect_url": redirect})
    return json_response(200, {"status": "pending"})


def _challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def token(ctx):
    form = {k: v[0] for k, v in urllib.parse.parse_qs(ctx.body.decode("utf-8"), keep_blank_values=True).items()}
    with ctx.state.lock:
        flow = _s(ctx)["codes"].get(form.get("code"))
        if form.get("grant_type") != "authorization_code" or flow is None:
            return _refuse(ctx, 400, "invalid_grant")
        if flow["used"]:
            return _refuse(ctx, 400, "invalid_grant: code already used")
        if form.get("redirect_uri") != flow["redirect_uri"] or form.get("client_id") != flow["client_id"]:
            return _refuse(ctx, 400, "invalid_grant: redirect_uri or client_id differs")
        if _challenge_of(form.get("code_verifier", "")) != flow["challenge"]:
            return _refuse(ctx, 400, "invalid_grant: PKCE verification failed")
        flow["used"] = True
        email = _setting(ctx, "suite_email")
    return json_response(200, _issue(ctx, email))


def _issue(ctx, email):
    access, refresh = ctx.state.tokens.issue(email)
    with ctx.state.lock:
        _s(ctx)["tokens"][access] = email
    return {"access_token": access, "refresh_token": refresh, "token_type": "Bearer"}


def user(ctx):
    value = ctx.header("Authorization") or ""
    scheme, _, access = value.partition(" ")
    with ctx.state.lock:
        email = _s(ctx)["tokens"].get(access) if scheme == "Bearer" else None
        name = _setting(ctx, "suite_name")
    if email is None:
        return _refuse(ctx, 401, "invalid_token")
    return json_response(200, {"email": email, "name": name})


def wait_page(ctx):
    return Response(200, "<html><body>Parleva</body></html>", content_type="text/html; charset=utf-8")


def landing_page(ctx):
    """The completion page's data: the token message the landing page hands to the sign-in window."""
    asked = _query(ctx).get("email", "")
    with ctx.state.lock:
        override = _setting(ctx, "landing_email")
        with_email = _setting(ctx, "landing_email_field")
    email = override if override is not None else asked
    issued = _issue(ctx, email or _setting(ctx, "suite_email"))
    params = {"pAccessToken": issued["access_token"], "pRefreshToken": issued["refresh_token"], "expires_on": 3600}
    if with_email:
        params["email"] = email
    return json_response(200, {"result": "success", "function": "vaviHandler", "params": params})


_ROUTES = {
    ("GET", "/oauth/authorize"): authorize,
    ("GET", "/oauth/pass-zero/status"): status,
    ("POST", "/oauth/token"): token,
    ("GET", "/api/user"): user,
    ("GET", "/pass-zero/wait"): wait_page,
    ("GET", "/landing"): landing_page,
}


def flows(state):
    with state.lock:
        return [{k: v for k, v in flow.items()} for flow in state.suite["flows"].values()]

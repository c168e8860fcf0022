"""The user-settings document of each token subject (`GET` and `PUT /v1/users/user-setting`), behind the access-JWT
check. A document is the `setting` object the client sends; its `version` is the conflict token: a PUT whose
`version` is not the stored one is refused with 412, an accepted one raises the stored version (unless
`user_setting_raise_version` is off) and gets a new ETag. Settings shape the answers:

- `user_setting_shape`: "data" ({"code":200,"message":"OK","data":{"setting":..}}) or "top" ({"setting":..});
- `user_setting_etag`: "header", "data" (only `data.etag`), "top" (only a top-level `etag`), "bad_header" (a
  header with a non-ASCII byte, and the tag in `data.etag`) or "none";
- `user_setting_envelope_code`: the envelope's `code` (500 answers an error inside HTTP 200).
"""
import json
import secrets
import threading

from responses import Response, json_response
from tokens import TokenError

PATH = "/v1/users/user-setting"
DEFAULT_SETTINGS = {
    "user_setting_shape": "data",
    "user_setting_etag": "header",
    "user_setting_envelope_code": 200,
    "user_setting_version_check": True,
    "user_setting_raise_version": True,
}


def fresh_state():
    return {"docs": {}, "lock": threading.Lock()}


def _new_etag():
    return '"' + secrets.token_hex(8) + '"'


def handles(ctx):
    return ctx.path == PATH


def _served(doc):
    setting = dict(doc["setting"])
    if doc["version"] is not None:
        setting["version"] = doc["version"]
    return setting


def _answer(ctx, status, setting, etag):
    settings = ctx.state.settings
    shape = settings["user_setting_shape"]
    where = settings["user_setting_etag"]
    code = int(settings["user_setting_envelope_code"])
    headers = []
    if where == "header":
        headers.append(("ETag", etag))
    elif where == "bad_header":
        headers.append(("ETag", '"caf\u00e9"'))
    if shape == "top":
        body = {"setting": setting}
        if where == "top":
            body["etag"] = etag
    else:
        data = {"setting": setting}
        if where in ("data", "bad_header"):
            data["etag"] = etag
        body = {"code": code, "message": "OK" if code == 200 else "server error", "data": data}
        if where == "top":
            body["etag"] = etag
    response = Response(status, json.dumps(body, ensure_ascii=False).encode("utf-8"))
    # Header values go out as Latin-1: the non-ASCII byte arrives as such.
    response.headers = headers + response.headers
    return response


def route(ctx, access):
    try:
        claims = access(ctx)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return json_response(401, {"code": 401, "message": str(error)})
    subject = claims.get("sub", "")
    store = ctx.state.user_setting
    with ctx.state.lock:
        settings = dict(ctx.state.settings)
    with store["lock"]:
        doc = store["docs"].get(subject)
        if ctx.method == "GET":
            if doc is None or doc["setting"] is None:
                return json_response(404, {"code": 404, "message": "no user setting"})
            asked = ctx.header("If-None-Match")
            if asked is not None and asked == doc["etag"]:
                return Response(304, headers=[("ETag", doc["etag"])])
            return _answer(ctx, 200, _served(doc), doc["etag"])
        if ctx.method == "PUT":
            try:
                body = json.loads(ctx.body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return json_response(400, {"code": 400, "message": "body is not JSON"})
            if not isinstance(body, dict) or not isinstance(body.get("setting"), dict):
                return json_response(400, {"code": 400, "message": '"setting" must be an object'})
            setting = dict(body["setting"])
            sent_version = setting.pop("version", None)
            if doc is None:
                doc = {"setting": None, "version": None, "etag": None, "puts": 0}
                store["docs"][subject] = doc
            doc["puts"] += 1
            stored_version = doc["version"]
            if (settings["user_setting_version_check"] and doc["setting"] is not None and stored_version is not None
                    and sent_version != stored_version):
                return json_response(412, {"code": 412, "message": f"version {sent_version} is not {stored_version}"})
            base = sent_version if doc["setting"] is None or stored_version is None else stored_version
            raise_it = settings["user_setting_raise_version"] and isinstance(base, int) and not isinstance(base, bool)
            version = base + 1 if raise_it else base
            doc["setting"] = setting
            doc["version"] = version
            doc["etag"] = _new_etag()
            return _answer(ctx, 200, _served(doc), doc["etag"])
    return json_response(405, {"code": 405, "message": f"{ctx.method} not allowed here"})


def control_set(state, body):
    """{"subject", "setting": object or null, "version"?, "etag"?}: the subject's document replaced."""
    store = state.user_setting
    with store["lock"]:
        setting = body.get("setting")
        old = store["docs"].get(body["subject"], {})
        store["docs"][body["subject"]] = {
            "setting": None if setting is None else {k: v for k, v in setting.items() if k != "version"},
            "version": body.get("version", 2),
            "etag": body.get("etag") or _new_etag(),
            "puts": old.get("puts", 0),
        }


def control_get(state, subject):
    store = state.user_setting
    with store["lock"]:
        doc = store["docs"].get(subject)
        if doc is None:
            return {"setting": None, "version": None, "etag": None, "puts": 0}
        return json.loads(json.dumps(doc))

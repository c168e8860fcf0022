"""Google Tasks v1 of the accounts the fake signed in, mounted under "/google/tasks/v1": task list pages, task pages
by updatedMin with the show* flags, inserts, patches (404 once deleted) and deletes (404 when unknown, 410 when
already deleted). Every write stamps "updated" and a new "etag". A test seeds lists with POST /__fake/gtasks/seed,
changes a task as another client would with POST /__fake/gtasks/change and reads everything with
GET /__fake/gtasks/state. Refusals come from the fake's scripts as on every route."""
import datetime
import json
import urllib.parse

from responses import Response, json_response

PREFIX = "/tasks/v1"


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _account(state, email):
    accounts = state.google.setdefault("gtasks", {})
    return accounts.setdefault(email.lower(), {"lists": [], "tasks": {}, "seq": 0})


def _stamp(account, task):
    account["seq"] += 1
    task["etag"] = '"t%d"' % account["seq"]
    task["updated"] = _now()
    return task


def _error(ctx, status, message, reason):
    ctx.entry["error"] = message
    return json_response(status, {"error": {"code": status, "message": message,
                                            "errors": [{"message": message, "reason": reason}]}})


def _owner(ctx):
    scheme, _, token = (ctx.header("Authorization") or "").partition(" ")
    if scheme != "Bearer" or not token:
        return None
    with ctx.state.lock:
        record = ctx.state.google["tokens"].get(token)
    return record["email"] if record else None


def route(ctx, path):
    email = _owner(ctx)
    if email is None:
        return _error(ctx, 401, "Request had invalid authentication credentials.", "authError")
    query = {k: v[0] for k, v in urllib.parse.parse_qs(ctx.query, keep_blank_values=True).items()}
    segments = [urllib.parse.unquote(p) for p in path.strip("/").split("/")] if path.strip("/") else []
    with ctx.state.lock:
        account = _account(ctx.state, email)
        if ctx.method == "GET" and segments == ["users", "@me", "lists"]:
            return _page(ctx, account["lists"], query, 100)
        if len(segments) >= 3 and segments[0] == "lists" and segments[2] == "tasks":
            tasks = account["tasks"].get(segments[1])
            if tasks is None:
                return _error(ctx, 404, "Task list not found", "notFound")
            rest = segments[3:]
            if ctx.method == "GET" and not rest:
                return _list(ctx, tasks, query)
            if ctx.method == "POST" and not rest:
                body = _body(ctx)
                task = _stamp(account, dict(body, id="task%d" % (account["seq"] + 1)))
                tasks[task["id"]] = task
                return json_response(200, task)
            if len(rest) == 1:
                task = tasks.get(rest[0])
                if ctx.method == "PATCH":
                    if task is None or task.get("deleted"):
                        return _error(ctx, 404, "Task not found", "notFound")
                    for key, value in _body(ctx).items():
                        if value is None:
                            task.pop(key, None)
                        else:
                            task[key] = value
                    return json_response(200, _stamp(account, task))
                if ctx.method == "DELETE":
                    if task is None:
                        return _error(ctx, 404, "Task not found", "notFound")
                    if task.get("deleted"):
                        return _error(ctx, 410, "Task deleted", "deleted")
                    task["deleted"] = True
                    _stamp(account, task)
                    return Response(204, b"")
    return _error(ctx, 404, f"no tasks route {ctx.method} {path}", "notFound")


def _body(ctx):
    try:
        body = json.loads(ctx.body.decode("utf-8")) if ctx.body else {}
    except ValueError:
        body = {}
    return body if isinstance(body, dict) else {}


def _page(ctx, items, query, limit):
    size = max(1, min(int(query.get("maxResults", limit)), limit))
    start = int(query.get("pageToken", "0") or 0)
    answer = {"items": items[start:start + size]}
    if start + size < len(items):
        answer["nextPageToken"] = str(start + size)
    return json_response(200, answer)


def _list(ctx, tasks, query):
    chosen = []
    for task in tasks.values():
        if task.get("deleted") and query.get("showDeleted") != "true":
            continue
        if task.get("status") == "completed" and query.get("showCompleted") == "false":
            continue
        if "updatedMin" in query and task["updated"] < query["updatedMin"]:
            continue
        chosen.append(task)
    chosen.sort(key=lambda t: t["updated"])
    return _page(ctx, chosen, query, 100)


def seed(state, body):
    """{"email", "lists": [{"id", "title", "tasks": [...]}]}: the account's lists replaced."""
    with state.lock:
        state.google.setdefault("gtasks", {}).pop(body["email"].lower(), None)
        account = _account(state, body["email"])
        for entry in body.get("lists", []):
            account["lists"].append({"id": entry["id"], "title": entry.get("title", entry["id"])})
            account["tasks"][entry["id"]] = {t["id"]: _stamp(account, dict(t)) for t in entry.get("tasks", [])}


def change(state, body):
    """{"email", "list", "task"}: the task written as another client would."""
    with state.lock:
        account = _account(state, body["email"])
        tasks = account["tasks"].setdefault(body["list"], {})
        task = _stamp(account, dict(tasks.get(body["task"]["id"], {}), **body["task"]))
        tasks[task["id"]] = task
        return task


def account_state(state, query):
    email = (query.get("email") or [""])[0]
    with state.lock:
        account = _account(state, email)
        return {"lists": account["lists"], "tasks": account["tasks"]}

"""Google People v1 of the accounts the fake signed in, mounted under "/google/people/v1": connection pages by page
and sync token (deletions as metadata.deleted; a token from before the last expiry answers 400
EXPIRED_SYNC_TOKEN), get, batchGet, create and batchCreate (a membership of a group the account lacks refuses the whole request with
400 INVALID_ARGUMENT; per batch request: "batch_item_codes" {index: code} refuses items without creating them,
"batch_item_override" {index: item} creates the person and answers the given item instead, "batch_answer_order"
lists the created items in another order, "batch_answer_truncate" answers only the first n items), update (a stale
etag is 400 FAILED_PRECONDITION), delete, batchDelete (404 with fieldViolations "resourceNames[i]" naming unknown
items, nothing deleted), both photo calls, the contact groups with members:modify. Every change renews the person's etag and moves the account's
sequence, so an unchanged account hands back the same sync token. A test seeds with POST /__fake/people, changes
things as the web would with POST /__fake/people/edit and reads everything with GET /__fake/people. Refusals,
hangs and drops come from the fake's scripts as on every route; "drop_after_create" applies a create (single or
batched) and then closes the connection without an answer. A written name's "unstructuredName" is shown as its
"displayName", as the service does."""
import json
import urllib.parse

from responses import json_response

PREFIX = "/people/v1"


def _account(state, email):
    accounts = state.google.setdefault("people", {})
    return accounts.setdefault(email.lower(), {
        "persons": {}, "groups": {}, "seq": 0, "next_id": 0, "expired_before": 0,
        "drop_after_create": 0, "batch_item_codes": {}, "batch_item_override": {}, "batch_answer_order": None,
        "batch_answer_truncate": None, "photos": {},
    })


def _error(ctx, status, message, state_text, extra=None):
    ctx.entry["error"] = message
    body = {"error": {"code": status, "message": message, "status": state_text}}
    if extra:
        body["error"].update(extra)
    return json_response(status, body)


def _owner(ctx):
    scheme, _, token = (ctx.header("Authorization") or "").partition(" ")
    if scheme != "Bearer" or not token:
        return None
    with ctx.state.lock:
        record = ctx.state.google["tokens"].get(token)
    return record["email"] if record else None


def _body(ctx):
    try:
        body = json.loads(ctx.body.decode("utf-8")) if ctx.body else {}
    except ValueError:
        body = {}
    return body if isinstance(body, dict) else {}


def _named(person):
    for name in person.get("names") or []:
        if isinstance(name, dict) and name.get("unstructuredName") and not name.get("displayName"):
            name["displayName"] = name["unstructuredName"]
    return person


def _touch(account, person):
    _named(person)
    account["seq"] += 1
    person["_seq"] = account["seq"]
    person["etag"] = "%%%d" % account["seq"]
    return person


def _new_person(account, fields):
    account["next_id"] += 1
    person = dict(fields)
    person["resourceName"] = person.get("resourceName") or "people/c%d" % account["next_id"]
    person.pop("etag", None)
    _touch(account, person)
    account["persons"][person["resourceName"]] = person
    for membership in person.get("memberships", []):
        group = (membership.get("contactGroupMembership") or {}).get("contactGroupResourceName")
        if group in account["groups"]:
            account["groups"][group].setdefault("members", [])
            if person["resourceName"] not in account["groups"][group]["members"]:
                account["groups"][group]["members"].append(person["resourceName"])
    return person


def _shown(person, fields):
    if person.get("_deleted"):
        return {"resourceName": person["resourceName"], "etag": person["etag"], "metadata": {"deleted": True}}
    wanted = set((fields or "").split(",")) if fields else None
    out = {}
    for key, value in person.items():
        if key.startswith("_") or key == "memberships":
            continue
        if key == "clientData" and (wanted is None or "clientData" not in wanted):
            continue
        out[key] = value
    out["metadata"] = {"sources": [{"type": "CONTACT"}]}
    return out


def _live(account):
    return [p for p in account["persons"].values() if not p.get("_deleted")]


def route(ctx, path):
    email = _owner(ctx)
    if email is None:
        return _error(ctx, 401, "Request had invalid authentication credentials.", "UNAUTHENTICATED")
    query = urllib.parse.parse_qs(ctx.query, keep_blank_values=True)
    one = {k: v[0] for k, v in query.items()}
    name = urllib.parse.unquote(path.lstrip("/"))
    with ctx.state.lock:
        account = _account(ctx.state, email)
        if name.startswith("contactGroups"):
            return _groups(ctx, account, name, one, query)
        if ctx.method == "GET" and name == "people/me/connections":
            return _connections(ctx, account, one)
        if ctx.method == "GET" and name == "people:batchGet":
            answers = []
            for resource in query.get("resourceNames", []):
                person = account["persons"].get(resource)
                if person is None or person.get("_deleted"):
                    answers.append({"requestedResourceName": resource, "status": {"code": 5}})
                else:
                    answers.append({"requestedResourceName": resource, "person": _shown(person, None),
                                    "httpStatusCode": 200})
            return json_response(200, {"responses": answers})
        if ctx.method == "POST" and name == "people:createContact":
            body = _body(ctx)
            if _unknown_group(account, body):
                return _error(ctx, 400, "Invalid contact group resource name.", "INVALID_ARGUMENT")
            person = _new_person(account, body)
            if account["drop_after_create"] > 0:
                account["drop_after_create"] -= 1
                ctx.entry["error"] = "create applied, answer dropped"
                raise ConnectionAbortedError("answer dropped after the create")
            return json_response(200, _shown(person, None))
        if ctx.method == "POST" and name == "people:batchCreateContacts":
            items = _body(ctx).get("contacts", [])
            if any(_unknown_group(account, item.get("contactPerson") or {}) for item in items):
                return _error(ctx, 400, "Invalid contact group resource name.", "INVALID_ARGUMENT")
            codes, account["batch_item_codes"] = account["batch_item_codes"], {}
            overrides, account["batch_item_override"] = account["batch_item_override"], {}
            created = []
            for index, item in enumerate(items):
                code = codes.get(str(index), 0)
                if code:
                    created.append({"status": {"code": code, "message": "scripted refusal"}})
                    continue
                person = _new_person(account, item.get("contactPerson") or {})
                created.append(overrides.get(str(index),
                                             {"httpStatusCode": 200, "person": _shown(person, None), "status": {}}))
            order, account["batch_answer_order"] = account["batch_answer_order"], None
            if order is not None:
                created = [created[i] for i in order]
            cut, account["batch_answer_truncate"] = account["batch_answer_truncate"], None
            if cut is not None:
                created = created[:cut]
            if account["drop_after_create"] > 0:
                account["drop_after_create"] -= 1
                ctx.entry["error"] = "batch create applied, answer dropped"
                raise ConnectionAbortedError("answer dropped after the batch create")
            return json_response(200, {"createdPeople": created})
        if ctx.method == "POST" and name == "people:batchDeleteContacts":
            names = _body(ctx).get("resourceNames", [])
            unknown = [i for i, n in enumerate(names)
                       if n not in account["persons"] or account["persons"][n].get("_deleted")]
            if unknown:
                violations = [{"field": "resourceNames[%d]" % i, "description": "Resource not found."} for i in unknown]
                return _error(ctx, 404, "Resource not found.", "NOT_FOUND",
                              {"details": [{"@type": "type.googleapis.com/google.rpc.BadRequest",
                                            "fieldViolations": violations}]})
            for n in names:
                _delete(account, n)
            return json_response(200, {})
        resource, _, verb = name.partition(":")
        person = account["persons"].get(resource)
        if person is None or person.get("_deleted"):
            if ctx.method == "DELETE" and verb == "deleteContact":
                return _error(ctx, 404, "Resource not found.", "NOT_FOUND")
            return _error(ctx, 404, "Requested entity was not found.", "NOT_FOUND")
        if ctx.method == "GET" and not verb:
            return json_response(200, _shown(person, one.get("personFields")))
        if ctx.method == "PATCH" and verb == "updateContact":
            body = _body(ctx)
            if body.get("etag") != person["etag"]:
                return _error(ctx, 400, "Request person.etag is different than the current person.etag.",
                              "FAILED_PRECONDITION")
            for key in (one.get("updatePersonFields") or "").split(","):
                if not key:
                    continue
                if key in body:
                    person[key] = body[key]
                else:
                    person.pop(key, None)
            _touch(account, person)
            return json_response(200, _shown(person, None))
        if ctx.method == "DELETE" and verb == "deleteContact":
            _delete(account, resource)
            return json_response(200, {})
        if ctx.method == "PATCH" and verb == "updateContactPhoto":
            data = _body(ctx).get("photoBytes", "")
            account["photos"][resource] = data
            person["photos"] = [{"url": "https://lh3.example/photo/%s/%d" % (resource, account["seq"] + 1),
                                 "metadata": {"primary": True}}]
            _touch(account, person)
            return json_response(200, {"person": _shown(person, None)})
        if ctx.method == "DELETE" and verb == "deleteContactPhoto":
            account["photos"].pop(resource, None)
            person["photos"] = [{"url": "https://lh3.example/default", "default": True}]
            _touch(account, person)
            return json_response(200, {"person": _shown(person, None)})
    return _error(ctx, 404, f"no people route {ctx.method} {path}", "NOT_FOUND")


def _unknown_group(account, person):
    for membership in person.get("memberships", []) or []:
        group = (membership.get("contactGroupMembership") or {}).get("contactGroupResourceName")
        if group not in account["groups"]:
            return True
    return False


def _delete(account, resource):
    person = account["persons"].get(resource)
    if person is None:
        return
    person["_deleted"] = True
    _touch(account, person)
    for group in account["groups"].values():
        if resource in group.get("members", []):
            group["members"].remove(resource)


def _connections(ctx, account, one):
    token = one.get("syncToken")
    if token:
        try:
            since = int(token.lstrip("s"))
        except ValueError:
            since = -1
        # A token older than the last expiry, or one this account never handed out (an earlier seeding's).
        if since < account["expired_before"] or since > account["seq"]:
            return _error(ctx, 400, "Sync token is expired. Clear local cache and retry call without the sync token.",
                          "FAILED_PRECONDITION", {"details": [{"reason": "EXPIRED_SYNC_TOKEN"}]})
        chosen = [p for p in account["persons"].values() if p["_seq"] > since]
    else:
        chosen = _live(account)
    chosen.sort(key=lambda p: p["resourceName"])
    size = max(1, min(int(one.get("pageSize", "100") or 100), 1000))
    start = int(one.get("pageToken", "0") or 0)
    page = chosen[start:start + size]
    answer = {"connections": [_shown(p, one.get("personFields")) for p in page], "totalItems": len(chosen)}
    if start + size < len(chosen):
        answer["nextPageToken"] = str(start + size)
    elif one.get("requestSyncToken") == "true":
        answer["nextSyncToken"] = "s%d" % account["seq"]
    if not answer["connections"]:
        del answer["connections"]
    return json_response(200, answer)


def _group_shown(group, members):
    out = {"resourceName": group["resourceName"], "etag": group["etag"], "name": group["name"],
           "formattedName": group["name"], "groupType": group["groupType"],
           "memberCount": len(group.get("members", []))}
    if members:
        out["memberResourceNames"] = group.get("members", [])[:members]
    return out


def _groups(ctx, account, name, one, query):
    groups = account["groups"]
    if ctx.method == "GET" and name == "contactGroups":
        listed = sorted(groups.values(), key=lambda g: g["resourceName"])
        size = max(1, int(one.get("pageSize", "30") or 30))
        start = int(one.get("pageToken", "0") or 0)
        answer = {"contactGroups": [_group_shown(g, 0) for g in listed[start:start + size]]}
        if start + size < len(listed):
            answer["nextPageToken"] = str(start + size)
        return json_response(200, answer)
    if ctx.method == "GET" and name == "contactGroups:batchGet":
        members = int(one.get("maxMembers", "0") or 0)
        answers = []
        for resource in query.get("resourceNames", []):
            group = groups.get(resource)
            entry = {"requestedResourceName": resource}
            if group is None:
                entry["status"] = {"code": 5}
            else:
                entry["contactGroup"] = _group_shown(group, members)
            answers.append(entry)
        return json_response(200, {"responses": answers})
    if ctx.method == "POST" and name == "contactGroups":
        wanted = ((_body(ctx).get("contactGroup") or {}).get("name") or "").strip()
        if any(g["name"] == wanted for g in groups.values()):
            return _error(ctx, 409, "Contact group name already exists.", "ALREADY_EXISTS")
        account["seq"] += 1
        group = {"resourceName": "contactGroups/g%d" % account["seq"], "name": wanted, "etag": "g%d" % account["seq"],
                 "groupType": "USER_CONTACT_GROUP", "members": []}
        groups[group["resourceName"]] = group
        return json_response(200, _group_shown(group, 0))
    resource, _, tail = name.partition("/members:")
    group = groups.get(resource)
    if group is None:
        return _error(ctx, 404, "Requested entity was not found.", "NOT_FOUND")
    if tail == "modify" and ctx.method == "POST":
        body = _body(ctx)
        missing = []
        for person in body.get("resourceNamesToAdd", []):
            if person not in account["persons"] or account["persons"][person].get("_deleted"):
                missing.append(person)
            elif person not in group["members"]:
                group["members"].append(person)
        for person in body.get("resourceNamesToRemove", []):
            if person in group["members"]:
                group["members"].remove(person)
        return json_response(200, {"notFoundResourceNames": missing} if missing else {})
    if ctx.method == "GET":
        return json_response(200, _group_shown(group, int(one.get("maxMembers", "0") or 0)))
    if ctx.method == "PUT":
        body = _body(ctx).get("contactGroup") or {}
        if body.get("etag") != group["etag"]:
            return _error(ctx, 400, "etag mismatch", "FAILED_PRECONDITION")
        if any(g["name"] == body.get("name") and g is not group for g in groups.values()):
            return _error(ctx, 409, "Contact group name already exists.", "ALREADY_EXISTS")
        account["seq"] += 1
        group["name"] = body.get("name", group["name"])
        group["etag"] = "g%d" % account["seq"]
        return json_response(200, _group_shown(group, 0))
    if ctx.method == "DELETE":
        if group["groupType"] != "USER_CONTACT_GROUP":
            return _error(ctx, 400, "System groups cannot be deleted.", "FAILED_PRECONDITION")
        if one.get("deleteContacts") == "true":
            for person in list(group["members"]):
                _delete(account, person)
        del groups[resource]
        return json_response(200, {})
    return _error(ctx, 404, f"no group route {ctx.method} {name}", "NOT_FOUND")


def seed(state, body):
    """{"email", "persons": [...], "count": n (generated persons), "groups": [{"name", "members": [indices]}],
    "settings": {...}}: the account replaced."""
    with state.lock:
        state.google.setdefault("people", {}).pop(body["email"].lower(), None)
        account = _account(state, body["email"])
        persons = list(body.get("persons", []))
        for i in range(int(body.get("count", 0))):
            persons.append({"names": [{"givenName": "Person", "familyName": "%05d" % i}],
                            "emailAddresses": [{"value": "person%05d@people.example" % i, "type": "work"}],
                            "phoneNumbers": [{"value": "+82 10 %04d %04d" % (i // 10000, i % 10000)}]})
        made = [_new_person(account, p) for p in persons]
        account["groups"]["contactGroups/myContacts"] = {
            "resourceName": "contactGroups/myContacts", "name": "myContacts", "etag": "sys",
            "groupType": "SYSTEM_CONTACT_GROUP", "members": [p["resourceName"] for p in made]}
        for entry in body.get("groups", []):
            account["seq"] += 1
            resource = entry.get("resourceName") or "contactGroups/g%d" % account["seq"]
            account["groups"][resource] = {
                "resourceName": resource, "name": entry["name"], "etag": "g%d" % account["seq"],
                "groupType": "USER_CONTACT_GROUP",
                "members": [made[i]["resourceName"] for i in entry.get("members", [])]}
        account.update(body.get("settings", {}))
        return {"resourceNames": [p["resourceName"] for p in made]}


def edit(state, body):
    """{"email", "person": {...}} written as the web would (a new one without "resourceName"), {"delete": name},
    {"delete_group": name} (the group goes, its members stay), {"rename_group": [name, new name]},
    {"expire": true} (every token handed out so far expires) or {"settings": {...}}."""
    with state.lock:
        account = _account(state, body["email"])
        if body.get("expire"):
            account["expired_before"] = account["seq"] + 1
            account["seq"] += 1
        if "delete" in body:
            _delete(account, body["delete"])
        if "delete_group" in body:
            account["groups"].pop(body["delete_group"], None)
        if "rename_group" in body:
            resource, name = body["rename_group"]
            account["seq"] += 1
            account["groups"][resource].update({"name": name, "etag": "g%d" % account["seq"]})
        account.update(body.get("settings", {}))
        person = body.get("person")
        if person is None:
            return {}
        current = account["persons"].get(person.get("resourceName", ""))
        if current is None or current.get("_deleted"):
            return _shown(_new_person(account, person), None)
        current.update(person)
        return _shown(_touch(account, current), None)


def account_state(state, query):
    email = (query.get("email") or [""])[0]
    with state.lock:
        account = _account(state, email)
        persons = [dict(_shown(p, "clientData"), memberships=p.get("memberships", []))
                   for p in _live(account)]
        return {"persons": sorted(persons, key=lambda p: p["resourceName"]),
                "groups": [_group_shown(g, 100000) for g in account["groups"].values()],
                "photos": account["photos"], "seq": account["seq"]}

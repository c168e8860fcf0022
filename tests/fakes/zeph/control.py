"""The test's side: "/__fake/..." calls that script answers, set backend data, hand out and spoil tokens, and read
the journal. Not journalled themselves."""
import json
from urllib.parse import parse_qs

from responses import json_response
from tokens import TokenError
import calendar_routes
import gmail_routes
import tasks_routes
import people_routes
import schedule_routes
import mail_services
import sentry_routes
import secrets
import signatures
import card_store
import dav_history
import dav_rewrite
import dav_store
import dav_versions
import directory
import mailbox_settings
import suite_routes
import user_setting


class ControlError(Exception):
    pass


def _need(body, *keys):
    if not isinstance(body, dict):
        raise ControlError("body must be a JSON object")
    for key in keys:
        if key not in body:
            raise ControlError(f'"{key}" missing')
    return body


def handle(state, method, path, query, raw):
    try:
        body = json.loads(raw.decode("utf-8")) if raw.strip() else None
    except ValueError as error:
        return json_response(400, {"error": f"control body is not JSON: {error}"})
    action = _ACTIONS.get((method, path))
    if action is None:
        return json_response(404, {"error": f"no control call {method} {path}"})
    try:
        result = action(state, body, parse_qs(query))
    except ControlError as error:
        return json_response(400, {"error": str(error)})
    return json_response(200, {"ok": True} if result is None else result)


def _signatures_set(state, body, query):
    _need(body, "subject")
    signatures.control_set(state, body)


def _signatures_get(state, body, query):
    return signatures.control_get(state, (query.get("subject") or [""])[0])


def _mailbox_set(state, body, query):
    _need(body, "subject")
    mailbox_settings.control_set(state, body)


def _mailbox_get(state, body, query):
    return mailbox_settings.control_get(state, (query.get("subject") or [""])[0])


def _recipients_set(state, body, query):
    _need(body, "entries")
    mailbox_settings.control_recipients(state, body)


def _shared_contacts_set(state, body, query):
    directory.control_shared_contacts(state, body)


def _orgchart_set(state, body, query):
    directory.control_orgchart(state, body)


def _units_set(state, body, query):
    directory.control_units(state, body)


def _workspace_role(state, body, query):
    _need(body, "workspace_id")
    directory.control_workspace_role(state, body)


def _user_setting_set(state, body, query):
    _need(body, "subject")
    user_setting.control_set(state, body)


def _user_setting_get(state, body, query):
    return user_setting.control_get(state, (query.get("subject") or [""])[0])


def _dustveil(state, body, query):
    _need(body, "email")
    mailbox_settings.control_dustveil(state, body)


def _suite(state, body, query):
    return {"flows": suite_routes.flows(state)}


def _health(state, body, query):
    return {"ok": True}


def _reset(state, body, query):
    state.reset()
    state.tokens.reset(state.default_lifetimes[0], state.default_lifetimes[1])


def _script(state, body, query):
    _need(body, "answers")
    state.add_script(body.get("match") or {}, body["answers"])


def _clear_scripts(state, body, query):
    state.clear_scripts()


def _schedule_seed(state, body, query):
    try:
        return schedule_routes.seed(state, body)
    except ValueError as error:
        raise ControlError(str(error))


def _mail_services_state(state, body, query):
    return mail_services.snapshot(state)


def _receipt_read(state, body, query):
    try:
        if not isinstance(body, dict) or not isinstance(body.get("message_id"), str):
            raise ValueError('"message_id" missing')
        return mail_services.mark_read(state, body["message_id"], body.get("count"))
    except ValueError as error:
        raise ControlError(str(error))


def _receipt_seed(state, body, query):
    try:
        return mail_services.seed_send(state, body)
    except ValueError as error:
        raise ControlError(str(error))


def _schedule_state(state, body, query):
    return schedule_routes.snapshot(state)


def _config(state, body, query):
    _need(body)
    with state.lock:
        for key, value in body.items():
            if key in ("access_lifetime_s", "refresh_lifetime_s"):
                continue
            if key not in state.settings:
                raise ControlError(f"unknown setting {key!r}")
            state.settings[key] = value
    if "access_lifetime_s" in body:
        state.tokens.access_lifetime = int(body["access_lifetime_s"])
    if "refresh_lifetime_s" in body:
        state.tokens.refresh_lifetime = int(body["refresh_lifetime_s"])


def _appconfig(state, body, query):
    _need(body, "email")
    if "answer" in body:
        answer = body["answer"]
    elif "refusal" in body:
        answer = _need(body["refusal"], "code", "message")
    else:
        answer = {"code": 200, "message": "OK", "data": {"appconfig": _need(body, "entries")["entries"]}}
    with state.lock:
        state.appconfig[body["email"].lower()] = answer


def _workspace(state, body, query):
    _need(body, "workspace_id", "config")
    with state.lock:
        state.workspaces[str(body["workspace_id"])] = body["config"]


def _ipcheck(state, body, query):
    _need(body, "allowed")
    with state.lock:
        state.ipcheck = {"allowed": bool(body["allowed"]), "reason": body.get("reason")}


def _member(state, body, query):
    _need(body, "body")
    with state.lock:
        state.member = body["body"]


def _notice(state, body, query):
    _need(body, "body")
    with state.lock:
        state.notice = None if body["body"] is None else (body["body"], body.get("etag"))


def _imap(state, body, query):
    _need(body, "host", "port")
    with state.lock:
        state.imap = {"host": body["host"], "port": int(body["port"]), "tls": body.get("tls", "starttls")}


def _tokens(state, body, query):
    _need(body, "subject")
    access, refresh = state.tokens.issue(body["subject"], body.get("access_lifetime_s"),
                                         body.get("refresh_lifetime_s"))
    return {"access": access, "refresh": refresh}


def _expire(state, body, query):
    _need(body)
    if "subject" in body:
        state.tokens.expire_subject(body["subject"])
        return
    try:
        state.tokens.expire(_need(body, "token")["token"])
    except TokenError as error:
        raise ControlError(f"not a token of this fake: {error}")


def _kill(state, body, query):
    try:
        state.tokens.kill(_need(body, "token")["token"])
    except TokenError as error:
        raise ControlError(f"not a token of this fake: {error}")


def _public_key(state, body, query):
    with state.lock:
        version = state.settings["key_version"]
    return {"pem": state.key.pem, "version": version}


def _journal(state, body, query):
    since = int(query.get("since", ["0"])[0])
    return state.journal_since(since)


def _clear_journal(state, body, query):
    state.clear_journal()


def _gmail_mailbox(state, body, query):
    _need(body, "email")
    gmail_routes.set_mailbox(state, body)


def _gmail_state(state, body, query):
    return gmail_routes.mailbox_state(state, query)


def _gmail_change(state, body, query):
    _need(body, "email")
    return gmail_routes.apply_change(state, body)


def _gmail_history(state, body, query):
    _need(body, "email")
    gmail_routes.set_history(state, body)


def _gmail_token(state, body, query):
    """A Google access token for the address, as the sign-in would have issued it."""
    _need(body, "email")
    access = "ya29.test-" + secrets.token_urlsafe(16)
    with state.lock:
        state.google["tokens"][access] = {"email": body["email"]}
    return {"access": access}


def _google_revoke(state, body, query):
    """Every Google access token of the address is refused from now on (401), as after a revocation; the count."""
    _need(body, "email")
    with state.lock:
        tokens = state.google["tokens"]
        gone = [t for t, record in tokens.items() if record.get("email", "").lower() == body["email"].lower()]
        for token in gone:
            del tokens[token]
    return {"revoked": len(gone)}


def _gcal_seed(state, body, query):
    _need(body, "email")
    calendar_routes.seed(state, body)


def _gcal_change(state, body, query):
    _need(body, "email", "calendar", "event")
    return calendar_routes.change(state, body)


def _gcal_expire(state, body, query):
    _need(body, "email")
    calendar_routes.expire(state, body)


def _gcal_state(state, body, query):
    return calendar_routes.account_state(state, query)


def _gtasks_seed(state, body, query):
    _need(body, "email")
    tasks_routes.seed(state, body)


def _gtasks_change(state, body, query):
    _need(body, "email", "list", "task")
    return tasks_routes.change(state, body)


def _gtasks_state(state, body, query):
    return tasks_routes.account_state(state, query)


def _people_seed(state, body, query):
    _need(body, "email")
    return people_routes.seed(state, body)


def _people_edit(state, body, query):
    _need(body, "email")
    return people_routes.edit(state, body)


def _people_state(state, body, query):
    return people_routes.account_state(state, query)


def _dav_seed(state, body, query):
    _need(body, "calendars")
    return dav_store.seed(state, body)


def _dav_state(state, body, query):
    return dav_store.account_state(state)


def _dav_cards_seed(state, body, query):
    _need(body, "books")
    return card_store.seed(state, body)


def _dav_cards_state(state, body, query):
    return card_store.account_state(state)


def dav_other_edit(state, body):
    """Another client's edit of a calendar resource or a card (dav_history), under the store's own ETags."""
    if not body.get("create"):
        _need(body, "uid")
    return dav_history.other_edit(state, body, {"cal": (dav_store._next_etag, dav_store._touch),
                                                "card": (card_store._next_etag, card_store._touch)})


def _dav_other(state, body, query):
    return dav_other_edit(state, body)


def _dav_rewrite(state, body, query):
    return dav_rewrite.configure(state, body)


def _dav_versions(state, body, query):
    return dav_versions.configure(state, body, {"calendars": state.dav, "cards": card_store._store(state)})


def _dav_uid_search(state, body, query):
    return dav_store.refuse_uid_search(state, body)


def _dav_hold_multiget(state, body, query):
    return dav_store.hold_multiget(state, body)


def _dav_home_queries(state, body, query):
    return dav_store.refuse_home_queries(state, body)


def _dav_history(state, body, query):
    return dav_history.snapshot(state)


def _sentry(state, body, query):
    return sentry_routes.events(state)


def _actions():
    return {
        ("GET", "/__fake/health"): _health,
        ("POST", "/__fake/signatures"): _signatures_set,
        ("GET", "/__fake/signatures"): _signatures_get,
        ("GET", "/__fake/suite"): _suite,
        ("POST", "/__fake/mailbox"): _mailbox_set,
        ("GET", "/__fake/mailbox"): _mailbox_get,
        ("POST", "/__fake/dustveil"): _dustveil,
        ("POST", "/__fake/recipients"): _recipients_set,
        ("POST", "/__fake/orgchart"): _orgchart_set,
        ("POST", "/__fake/ou_calendar"): _units_set,
        ("POST", "/__fake/shared_contacts"): _shared_contacts_set,
        ("POST", "/__fake/workspace_role"): _workspace_role,
        ("POST", "/__fake/user_setting"): _user_setting_set,
        ("GET", "/__fake/user_setting"): _user_setting_get,
        ("POST", "/__fake/reset"): _reset,
        ("POST", "/__fake/script"): _script,
        ("DELETE", "/__fake/script"): _clear_scripts,
        ("POST", "/__fake/config"): _config,
        ("POST", "/__fake/appconfig"): _appconfig,
        ("POST", "/__fake/workspace"): _workspace,
        ("POST", "/__fake/ipcheck"): _ipcheck,
        ("POST", "/__fake/member"): _member,
        ("POST", "/__fake/notice"): _notice,
        ("POST", "/__fake/imap"): _imap,
        ("POST", "/__fake/tokens"): _tokens,
        ("POST", "/__fake/tokens/expire"): _expire,
        ("POST", "/__fake/tokens/kill"): _kill,
        ("GET", "/__fake/public_key"): _public_key,
        ("GET", "/__fake/journal"): _journal,
        ("DELETE", "/__fake/journal"): _clear_journal,
        ("POST", "/__fake/schedule_send/seed"): _schedule_seed,
        ("GET", "/__fake/schedule_send/state"): _schedule_state,
        ("GET", "/__fake/mail_services"): _mail_services_state,
        ("POST", "/__fake/read_receipt/read"): _receipt_read,
        ("POST", "/__fake/read_receipt/seed"): _receipt_seed,
        ("POST", "/__fake/gmail/mailbox"): _gmail_mailbox,
        ("GET", "/__fake/gmail/state"): _gmail_state,
        ("POST", "/__fake/gmail/change"): _gmail_change,
        ("POST", "/__fake/gmail/history"): _gmail_history,
        ("POST", "/__fake/gmail/token"): _gmail_token,
        ("GET", "/__fake/sentry"): _sentry,
        ("POST", "/__fake/google/revoke"): _google_revoke,
        ("POST", "/__fake/gcal/seed"): _gcal_seed,
        ("POST", "/__fake/gcal/change"): _gcal_change,
        ("POST", "/__fake/gcal/expire"): _gcal_expire,
        ("GET", "/__fake/gcal/state"): _gcal_state,
        ("POST", "/__fake/gtasks/seed"): _gtasks_seed,
        ("POST", "/__fake/gtasks/change"): _gtasks_change,
        ("GET", "/__fake/gtasks/state"): _gtasks_state,
        ("POST", "/__fake/people"): _people_seed,
        ("POST", "/__fake/people/edit"): _people_edit,
        ("GET", "/__fake/people"): _people_state,
        ("POST", "/__fake/dav/seed"): _dav_seed,
        ("GET", "/__fake/dav/state"): _dav_state,
        ("POST", "/__fake/dav/cards/seed"): _dav_cards_seed,
        ("GET", "/__fake/dav/cards/state"): _dav_cards_state,
        ("POST", "/__fake/dav/other"): _dav_other,
        ("GET", "/__fake/dav/history"): _dav_history,
        ("POST", "/__fake/dav/rewrite"): _dav_rewrite,
        ("POST", "/__fake/dav/versions"): _dav_versions,
        ("POST", "/__fake/dav/home_queries"): _dav_home_queries,
        ("POST", "/__fake/dav/hold_multiget"): _dav_hold_multiget,
        ("GET", "/__fake/dav/hold_multiget"): _dav_hold_multiget,
        ("POST", "/__fake/dav/uid_search"): _dav_uid_search,
    }


_ACTIONS = _actions()

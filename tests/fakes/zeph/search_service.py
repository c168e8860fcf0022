"""The backend's mail search service: POST /search-api/v1/search with "Bearer <access>". It answers from the
mail server itself: it logs in as the token's subject and runs its own IMAP SEARCH in each folder asked for, so
the hits carry the server's real mailbox names and UIDs, newest (highest UID) first per folder."""
import imaplib
import json
import ssl

from responses import json_response
from tokens import TokenError

PATH = "/search-api/v1/search"
PASSWORD = "mailpw"  # every test user of the mail peers logs in with it


def handles(ctx):
    return ctx.path == PATH


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _criteria(f):
    parts = []
    if isinstance(f.get("keyword"), str):
        k = _quoted(f["keyword"])
        parts.append(f"OR OR OR OR SUBJECT {k} FROM {k} TO {k} CC {k} BCC {k}")
    if isinstance(f.get("from"), str):
        parts.append("FROM " + _quoted(f["from"]))
    if isinstance(f.get("subject"), str):
        parts.append("SUBJECT " + _quoted(f["subject"]))
    return " ".join(parts) or "ALL"


def _search(target, email, f, cert_path):
    context = ssl.create_default_context(cafile=cert_path)
    if target.get("tls") == "implicit":
        client = imaplib.IMAP4_SSL(target["host"], int(target["port"]), ssl_context=context, timeout=10)
    else:
        client = imaplib.IMAP4(target["host"], int(target["port"]), timeout=10)
        if "STARTTLS" in client.capabilities:
            client.starttls(ssl_context=context)
    hits = []
    try:
        client.login(email, PASSWORD)
        folders = f.get("folderIds") or ["INBOX"]
        for folder in folders:
            status, _ = client.select(_quoted(folder), readonly=True)
            if status != "OK":
                continue
            status, data = client.uid("SEARCH", _criteria(f))
            if status != "OK":
                continue
            uids = sorted((int(u) for u in (data[0] or b"").split()), reverse=True)
            hits.extend({"mailboxId": folder, "uid": uid, "score": 1.0} for uid in uids)
    finally:
        try:
            client.logout()
        except Exception:
            pass
    return hits


def route(ctx):
    value = ctx.header("Authorization") or ""
    scheme, _, token = value.partition(" ")
    if scheme != "Bearer" or not token:
        ctx.entry["error"] = "Authorization scheme must be Bearer"
        return json_response(401, {"message": "Authorization scheme must be Bearer"})
    try:
        claims = ctx.state.tokens.check_access(token)
    except TokenError as error:
        ctx.entry["error"] = str(error)
        return json_response(401, {"message": str(error)})
    try:
        body = json.loads(ctx.body.decode("utf-8"))
        f, position, limit = body["filter"], int(body["position"]), int(body["limit"])
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        return json_response(400, {"message": "needs filter, position and limit"})
    with ctx.state.lock:
        target = ctx.state.imap
    if target is None:
        return json_response(500, {"message": "no mail server for the search service"})
    hits = _search(target, claims["sub"], f, ctx.state.cert_path)
    return json_response(200, {"total": len(hits), "hits": hits[position:position + limit]})

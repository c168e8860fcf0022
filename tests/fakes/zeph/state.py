"""Everything a test can set or read, behind one lock: scripts, backend data, settings and the journal."""
import io
import os
import pickle
import threading
import time

import dav_store
import directory
import google_routes
import schedule_routes
import signatures
import mailbox_settings
import mail_services
import sentry_routes
import suite_routes
import user_setting

DEFAULT_SETTINGS = {
    "obtain_lifetime_s": 3600,
    "obtain_expires_format": "seconds",  # seconds, ms, rfc3339, absent
    "key_version": "7",
    "public_key_shape": "data",          # data: {"code","message","data":{...}}; flat: {"publicKey","version"}
    "hash_uploads": True,                # false: bodies and parts are counted only (a benchmark's fake)
    "landing_code": 200,                 # the "code" of the landing answers
    "landing_url": None,                 # replaces the sign-in address the landing answers (a hostile backend)
    **suite_routes.DEFAULT_SETTINGS,
    **google_routes.DEFAULT_SETTINGS,
    **schedule_routes.DEFAULT_SETTINGS,
    **mailbox_settings.DEFAULT_SETTINGS,
    **mail_services.DEFAULT_SETTINGS,
    **sentry_routes.DEFAULT_SETTINGS,
    **user_setting.DEFAULT_SETTINGS,
}


class Script:
    """Answers for the requests a match selects, used in order, each for its "times" (0: for good)."""

    def __init__(self, match, answers):
        self.match = {key: value for key, value in (match or {}).items() if value}
        self.answers = [dict(answer) for answer in answers]
        for answer in self.answers:
            answer["_left"] = int(answer.get("times", 1))

    def matches(self, request):
        for key in ("method", "origin"):
            if key in self.match and self.match[key] != request.get(key):
                return False
        if "operation" in self.match and self.match["operation"] not in request.get("operation_names", ()):
            return False
        path = self.match.get("path")
        if path:
            if path.endswith("*"):
                return request["path"].startswith(path[:-1])
            return request["path"] == path
        return True

    def take(self):
        while self.answers:
            answer = self.answers[0]
            if int(answer.get("times", 1)) == 0:
                return self._numbered(answer)
            if answer["_left"] > 0:
                answer["_left"] -= 1
                if answer["_left"] == 0:
                    self.answers.pop(0)
                return self._numbered(answer)
            self.answers.pop(0)
        return None

    @staticmethod
    def _numbered(answer):
        """A "numbered" answer's body with each "{n}" made the count of requests it answered, this one included: a
        server that hands out a new page token for ever."""
        if not answer.get("numbered"):
            return answer
        answer["_served"] = answer.get("_served", 0) + 1
        served = dict(answer)
        served["body"] = (answer.get("body") or "").replace("{n}", str(answer["_served"]))
        return served


# What a fake started with --state-file keeps between its runs: the backend's and Google's data, as a server keeps
# them, but not what a test scripted or read (scripts, the journal, counters).
KEPT = ("settings", "appconfig", "workspaces", "ipcheck", "member", "notice", "digests", "suite", "google", "schedule",
        "signatures", "mailbox_settings", "user_setting", "mail_services", "directory", "dav")
_LOCK_TYPE = type(threading.Lock())


class _KeptPickler(pickle.Pickler):
    """The stores hold their own locks, which pickle cannot carry: each comes back as a new, free lock."""

    def reducer_override(self, obj):
        if isinstance(obj, _LOCK_TYPE):
            return threading.Lock, ()
        return NotImplemented


class State:
    def __init__(self, tokens, key, imap, cert_path):
        self.lock = threading.Lock()
        self.tokens = tokens
        self.key = key
        self.cert_path = cert_path
        self.default_imap = imap
        self.clock_zero = time.monotonic()
        self.stopping = threading.Event()
        self._reset_locked()

    def _reset_locked(self):
        self.scripts = []
        self.settings = dict(DEFAULT_SETTINGS)
        self.appconfig = {}       # lower-cased address -> answer document
        self.workspaces = {}      # workspace id text -> config object
        self.ipcheck = {"allowed": True, "reason": None}
        self.member = '{"quota": 1048576, "_quota_used": 524288}'  # the member record's body text, verbatim
        self.notice = None        # (body text, etag or None)
        self.imap = self.default_imap
        self.digests = {}         # address -> connection digest given at registration
        self.suite = suite_routes.fresh_state()
        self.google = google_routes.fresh_state()
        self.schedule = schedule_routes.fresh_state()
        self.signatures = signatures.fresh_state()
        self.mailbox_settings = mailbox_settings.fresh_state()
        self.user_setting = user_setting.fresh_state()
        self.mail_services = mail_services.fresh_state()
        self.sentry = sentry_routes.fresh_state()
        self.directory = directory.fresh_state()
        self.dav = dav_store.fresh_state()
        self.journal = []
        self.next_id = 0
        self.in_flight = 0
        self.max_in_flight = 0

    def reset(self):
        with self.lock:
            self._reset_locked()

    def save(self, path):
        """Writes what a restart keeps, whole or not at all (a temporary file renamed over the last one)."""
        buffer = io.BytesIO()
        with self.lock:
            _KeptPickler(buffer).dump({name: getattr(self, name) for name in KEPT})
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as out:
            out.write(buffer.getvalue())
        os.replace(tmp, path)

    def load(self, path):
        """Takes back what an earlier run saved; False when there is nothing (a first start)."""
        try:
            with open(path, "rb") as source:
                kept = pickle.load(source)
        except FileNotFoundError:
            return False
        with self.lock:
            for name in KEPT:
                if name in kept:
                    setattr(self, name, kept[name])
        return True

    def now(self):
        return time.monotonic() - self.clock_zero

    def add_script(self, match, answers):
        with self.lock:
            self.scripts.append(Script(match, answers))

    def clear_scripts(self):
        with self.lock:
            self.scripts = []

    def scripted_answer(self, request):
        with self.lock:
            for script in self.scripts:
                if script.answers and script.matches(request):
                    answer = script.take()
                    if answer is not None:
                        return answer
        return None

    def begin(self, entry):
        with self.lock:
            self.next_id += 1
            entry["id"] = self.next_id
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
            entry["in_flight"] = self.in_flight
            entry["started"] = self.now()
            self.journal.append(entry)

    def end(self, entry):
        """Marks the request answered, once: called just before the answer's last bytes go out (a client that has
        them must find the request ended when it reads the journal) and again, to no effect, when it is over."""
        with self.lock:
            if entry["ended"] is None:
                self.in_flight -= 1
                entry["ended"] = self.now()

    def journal_since(self, since):
        with self.lock:
            entries = [dict(entry) for entry in self.journal if entry["id"] > since]
            return {"entries": entries, "max_in_flight": self.max_in_flight, "in_flight": self.in_flight}

    def clear_journal(self):
        with self.lock:
            self.journal = []
            self.max_in_flight = self.in_flight

#!/usr/bin/python3
"""The local demo behind scripts/demo.sh (which sets up and builds first): the whole road on loopback.

Starts Dovecot, the SMTP server and Radicale of tests/peers on loopback ports, seeds a sample mailbox
(scripts/demo-mailbox.py) and the calendars, tasks and contacts on Radicale (scripts/demo-calendars.py), starts the
fake backend (tests/fakes/zeph, a test fake) with the demo address provisioned (mail and CalDAV/CardDAV), starts the
program with its XDG folders under the demo folder, signs in with the password road as the web UI does (login, the
onboarding confirmation, sync_account_progressive), syncs the calendars and contacts, adds a Gmail account on the
fake's Google routes (Gmail, Calendar, Tasks, People) and prints `brimlet call` lines to try, the backend's services
(scheduled send, read receipts, signatures, mailbox settings) among them. What the fake holds is seeded at the first
start (scripts/demo-fakes.py) and kept in the demo folder between starts, as the real services keep theirs.
It stays in the foreground; Ctrl-C or SIGTERM stops everything it started.

A second run reuses the demo folder (the program's data, the mailbox, the ports) unless --fresh is given. The
servers take free loopback ports, or nine from BRIMLET_DEMO_PORT_BASE on when it is set (a base inside the kernel's
range for temporary ports is refused: another program may take one of them at any moment).
--check runs without waiting for the user: every printed call is run as printed and its effect checked (on the
program and on the servers), everything is stopped and looked for, then a second run over the same folder must
start in seconds with the mail already there. Exits 0, or 1 naming the call that failed. The check seeds a tenth
of the mailbox, in a folder of its own that it removes at the end, unless --dir is given."""
import argparse
import datetime
import glob
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import importlib.util

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
FAKE = os.path.join(ROOT, "tests", "fakes", "zeph", "fake_zeph.py")
PYTHON = "/usr/bin/python3"  # Debian's: the servers and the fake need its modules
EMAIL, PASSWORD = "alice@brimlet.test", "alicepw"  # a user of the test Dovecot and SMTP server
MARKER = "pelican"  # the word of the seeded conversation the sample search finds
PEOPLE_QUERY = "otti"  # finds the one People contact of the Gmail account


def load_script(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(ROOT, "scripts", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


calendars = load_script("demo-calendars")
fakes = load_script("demo-fakes")  # what the fake backend holds: Google's side and the backend's services
GMAIL, GOOGLE_EVENT, GMAIL_OPENED, GMAIL_LABEL = fakes.GMAIL, fakes.GOOGLE_EVENT, fakes.GMAIL_OPENED, fakes.GMAIL_LABEL


class Failed(Exception):
    """A step or a call of the demo that did not work; the text names it."""


def say(text=""):
    print(text, flush=True)


def alive(pid):
    """Running and not a zombie (kill -0 calls a zombie alive)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


# Free ports are looked for from here up: the tests' servers keep below it (BRIMLET_PEER_PORT_BASE and 200 above).
FREE_PORTS_FROM = 20000


def free_ports(count, host="127.0.0.1"):
    """`count` ports nothing listens on, outside the kernel's range for temporary ports: a port bound as port 0 is
    one of those, which any program's outgoing connection may take while the demo folder keeps it."""
    low, high = temporary_port_range()
    candidates = [port for port in range(FREE_PORTS_FROM, 65536) if port < low or port > high]
    if len(candidates) < count:
        candidates = [port for port in range(1024, 65536) if port < low or port > high]
    random.shuffle(candidates)
    ports = []
    if count == 0:
        return ports
    for port in candidates:
        if not port_taken(host, port):
            ports.append(port)
            if len(ports) == count:
                return ports
    raise Failed(f"no {count} free loopback ports outside the kernel's range for temporary ports ({low}-{high})")


def in_temporary_range(port):
    low, high = temporary_port_range()
    return low <= port <= high


# A loopback port where nothing listens (the discard port), for the addresses the fake does not serve: the program
# then asks nothing outside this machine.
NOWHERE = "https://127.0.0.1:9"
NOWHERE_DNS = "127.0.0.1:9"

# The demo's listeners, in the order they take ports from BRIMLET_DEMO_PORT_BASE.
PORT_NAMES = ("imap", "imaps", "imaps_plain", "smtp", "smtps", "fake_main", "fake_other", "fake_plain", "dav")


def temporary_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as source:
            low, high = (int(word) for word in source.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def refuse_temporary_ports(base, count):
    """A fixed port the kernel may hand to any program's outgoing connection is taken at random moments."""
    low, high = temporary_port_range()
    if base <= high and base + count - 1 >= low:
        raise Failed(f"BRIMLET_DEMO_PORT_BASE={base} puts the demo's ports {base}-{base + count - 1} inside the "
                     f"kernel's range for temporary ports ({low}-{high}, /proc/sys/net/ipv4/ip_local_port_range), "
                     f"where any program's outgoing connection may take one first; choose a base below {low - count + 1} "
                     f"or above {high}, or unset it to take free ports")


def enterable_by(user, path):
    """Whether `user` (a name of the passwd file) can walk down to `path`, as the mail server's processes must."""
    import pwd
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return True  # no such user here: nothing of the servers runs as it
    done = subprocess.run(["/usr/bin/test", "-x", path], user=entry.pw_uid, group=entry.pw_gid, extra_groups=[],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def refuse_closed_parents(folder):
    """Dovecot reads its users and the mail as its own users: a folder they cannot enter fails the sign-in later
    with a mere "invalid credentials", so it is named before anything starts."""
    for user in ("nobody", "dovecot"):
        if enterable_by(user, folder):
            continue
        closed = folder
        parent = os.path.dirname(folder)
        while parent != closed and not enterable_by(user, parent):
            closed, parent = parent, os.path.dirname(parent)
        raise Failed(f"the demo folder {folder} cannot be entered by the mail server's user \"{user}\" "
                     f"({closed} is closed to it, mode {os.stat(closed).st_mode & 0o777:04o}); Dovecot could not "
                     f"read its users or the mail and the sign-in would fail. Choose a folder elsewhere with --dir "
                     f"(e.g. under /tmp), or open it: chmod o+x {shlex.quote(closed)}")


def port_taken(host, port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return False
        except OSError:
            return True


def ancestors():
    """This process and the ones that started it (their command lines name the demo folder too)."""
    chain, pid = set(), os.getpid()
    while pid > 1 and pid not in chain:
        chain.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            break
    return chain


# Every process the demo starts carries this in its environment, so that the check after a stop counts the demo's
# own leftovers and not a program of the user's that only names the folder (a `tail -f` of a log).
OWNER_VARIABLE = "BRIMLET_DEMO_OWNER"


def demo_processes(folder):
    """Pids started by the demo of `folder` (their environment says so) whose command line names the folder, this
    process and its starters left out."""
    found = []
    mine = ancestors()
    mark = f"{OWNER_VARIABLE}={folder}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if folder.encode() not in cmdline.read():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark in environ.read().split(b"\0") and alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def carries_mark(pid, folder):
    """The process was started by the demo of `folder`: a pid left in a file by a demo killed with kill -9 is soon
    another process's, maybe another instance of the same build, which its command line alone does not tell."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return f"{OWNER_VARIABLE}={folder}".encode() in environ.read().split(b"\0") and alive(pid)
    except OSError:
        return False


class EventFeed:
    """The program's events, as the web UI receives them: a connection of its own to the instance's socket,
    subscribed before the calls whose ends it waits for, read in the background."""

    def __init__(self, path):
        self.events = []
        self.lock = threading.Lock()
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.connect(path)
        self.connection.sendall(json.dumps({"id": 1, "subscribe": "events"}).encode() + b"\n")
        self.lines = self.connection.makefile("rb")
        answer = json.loads(self.lines.readline() or b"null")
        if not isinstance(answer, dict) or "ok" not in answer:
            raise Failed(f"the program refused the events subscription: {answer}")
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for line in self.lines:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                with self.lock:
                    self.events.append(event)
        except (OSError, ValueError):
            pass

    def seen(self, name, payload_test):
        with self.lock:
            return any(e.get("event") == name and payload_test(e.get("payload")) for e in self.events)

    def close(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


def sign_in_ended(feed, account):
    """The program's own end of a password sign-in: the backend registration answered and the first discovery's
    last stage (the address books) told."""
    mine = lambda payload: payload == account
    registered = feed.seen("auth:rework_restored", mine) or feed.seen("auth:rework_register_failed", mine)
    discovered = feed.seen("db:contacts_changed", lambda p: isinstance(p, dict) and p.get("account_id") == account)
    return registered and discovered


# Everything started here runs in a process group of its own: the Ctrl-C of the terminal reaches this script alone,
# which then stops the rest in order (a server that also got it would end on its own, mid-stop).
class Demo:
    def __init__(self, folder, program, scale):
        self.dir = folder
        os.environ[OWNER_VARIABLE] = folder
        self.program = program
        self.scale = scale
        self.peers = os.path.join(folder, "peers")
        self.zeph = os.path.join(folder, "zeph")
        self.app = os.path.join(folder, "app")
        self.started = []  # (name, Popen) of the processes started here, in order
        self.ports = {}
        self.fake_ports = {}
        self.account = None
        self.calendars = {}  # name: id
        self.reminder_alarm = None
        self.gmail_account = None
        self.env = {}

    # ---- the servers ----

    def load_ports(self):
        path = os.path.join(self.dir, "ports.json")
        if os.path.exists(path):
            with open(path) as source:
                self.ports = json.load(source)
        base = int(os.environ.get("BRIMLET_DEMO_PORT_BASE", "0"))
        fresh = not self.ports
        if base and fresh:
            refuse_temporary_ports(base, len(PORT_NAMES))
            self.ports = dict(zip(PORT_NAMES, range(base, base + len(PORT_NAMES))))
        # A folder of an earlier version lacks some ports, or kept temporary ones: those are taken free.
        missing = [name for name in PORT_NAMES if name not in self.ports or in_temporary_range(self.ports[name])]
        if missing or fresh:
            plain = [name for name in missing if name != "imaps_plain"]
            self.ports.update(zip(plain, free_ports(len(plain))))
            if "imaps_plain" in missing:
                (self.ports["imaps_plain"],) = free_ports(1, "127.0.0.2")
            with open(path, "w") as out:
                json.dump(self.ports, out)
        for name, port in self.ports.items():
            host = "127.0.0.2" if name == "imaps_plain" else "127.0.0.1"
            if port_taken(host, port):
                raise Failed(f"port {port} ({name}) of the demo folder is taken by another program; "
                             f"stop it, or start over with --fresh")

    def stop_leftovers(self):
        """Servers of an earlier run that was killed before it could stop them."""
        if os.path.isdir(self.peers):
            master = os.path.join(self.peers, "imap", "run", "master.pid")
            if os.path.exists(master) and not os.path.exists(os.path.join(self.peers, "imap.pid")):
                shutil.copy(master, os.path.join(self.peers, "imap.pid"))
            subprocess.run([os.path.join(PEERS, "stop-peers.sh"), self.peers, "imap", "smtp", "dav"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The fake ends by itself once its parent is gone; one still running is stopped by its own pid.
        try:
            with open(os.path.join(self.zeph, "ports.json")) as source:
                fake = int(json.load(source).get("pid", 0))
            if fake and carries_mark(fake, self.dir) and FAKE.encode() in open(f"/proc/{fake}/cmdline", "rb").read():
                os.kill(fake, signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for name in ("program.pid",):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path) as source:
                    pid = int(source.read().strip() or 0)
                if pid and carries_mark(pid, self.dir) and self.program in open(
                        f"/proc/{pid}/cmdline", "rb").read().decode("utf-8", "replace"):
                    os.kill(pid, signal.SIGTERM)
                    for _ in range(200):
                        if not alive(pid):
                            break
                        time.sleep(0.05)
                os.remove(path)

    def start_mail_servers(self):
        # The start scripts make a certificate valid for a week: an older one is made again.
        cert = os.path.join(self.peers, "tls", "cert.pem")
        if os.path.exists(cert) and time.time() - os.path.getmtime(cert) > 5 * 86400:
            shutil.rmtree(os.path.join(self.peers, "tls"))
        env = dict(os.environ, IMAP_PORT=str(self.ports["imap"]), IMAPS_PORT=str(self.ports["imaps"]),
                   IMAPS_PLAIN_PORT=str(self.ports["imaps_plain"]), SMTP_PORT=str(self.ports["smtp"]),
                   SMTPS_PORT=str(self.ports["smtps"]))
        for name in ("imap", "smtp"):
            log = os.path.join(self.dir, f"start-{name}.log")
            with open(log, "w") as out:
                rc = subprocess.run([os.path.join(PEERS, f"start-{name}.sh"), self.peers], env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    process_group=0).returncode
            self.started.append((name, None))
            if rc != 0:
                raise Failed(f"the {name} server did not start:\n" + open(log).read())
        say(f"  Dovecot    imap://127.0.0.1:{self.ports['imap']} (STARTTLS)  imaps://127.0.0.1:{self.ports['imaps']}")
        say(f"  SMTP       smtp://127.0.0.1:{self.ports['smtp']} (STARTTLS)  smtps://127.0.0.1:{self.ports['smtps']}"
            f"  (received mail: {os.path.join(self.peers, 'smtp', 'messages')})")

    def start_dav(self):
        """Radicale as the tests start it (HTTPS, the mail servers' certificate), the demo user added to its users
        (it reads them at every login), its calendars and contacts put there once per folder, the reminder's event
        at every start."""
        log = os.path.join(self.dir, "start-dav.log")
        env = dict(os.environ, DAV_PORT=str(self.ports["dav"]), DAV_TLS="1")
        with open(log, "w") as out:
            rc = subprocess.run([os.path.join(PEERS, "start-dav.sh"), self.peers], env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, process_group=0).returncode
        self.started.append(("dav", None))
        if rc != 0:
            raise Failed("the CalDAV/CardDAV server did not start:\n" + open(log).read())
        with open(os.path.join(self.peers, "dav", "users"), "a") as users:
            users.write(f"{EMAIL}:{PASSWORD}\n")
        url = f"https://127.0.0.1:{self.ports['dav']}"
        server = calendars.Server(url, EMAIL, PASSWORD, os.path.join(self.peers, "tls", "cert.pem"))
        marker = os.path.join(self.dir, "dav-seeded")
        try:
            if os.path.exists(marker):
                summary = open(marker).read().strip() + " (before)"
            else:
                began = time.time()
                counts = calendars.put_all(server)
                summary = (f"{counts['events']} events in Work and Personal, {counts['todos']} tasks, "
                           f"{counts['contacts']} contacts")
                with open(marker, "w") as note:
                    note.write(summary + "\n")
                summary += f" in {time.time() - began:.1f} s"
            self.reminder_alarm = calendars.put_reminder(server)
        except (OSError, RuntimeError) as failure:
            raise Failed(f"seeding the CalDAV/CardDAV server failed: {failure}")
        say(f"  DAV        {url}/{EMAIL}/  (Radicale; {summary})")

    def maildir(self, folder="INBOX"):
        path = os.path.join(self.peers, "imap", "mail", "alice", "Maildir")
        return path if folder == "INBOX" else os.path.join(path, "." + folder)

    def server_messages(self, folder="INBOX"):
        return sorted(glob.glob(os.path.join(self.maildir(folder), "cur", "*")) +
                      glob.glob(os.path.join(self.maildir(folder), "new", "*")))

    def seed(self):
        marker = os.path.join(self.dir, "seeded")
        if os.path.exists(marker):
            say(f"  mailbox    seeded before ({open(marker).read().strip()})")
            return
        began = time.time()
        out = subprocess.run([PYTHON, os.path.join(ROOT, "scripts", "demo-mailbox.py"),
                              os.path.dirname(self.maildir()), "--scale", str(self.scale)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise Failed("seeding the mailbox failed:\n" + out.stderr)
        summary = ", ".join(out.stdout.split("\n")[:-1])
        with open(marker, "w") as note:
            note.write(summary + "\n")
        say(f"  mailbox    seeded {summary} in {time.time() - began:.1f} s")

    def start_fake(self):
        os.makedirs(self.zeph, exist_ok=True)
        ports_file = os.path.join(self.zeph, "ports.json")
        if os.path.exists(ports_file):
            os.remove(ports_file)
        log = open(os.path.join(self.zeph, "fake.log"), "w")
        fake = subprocess.Popen([PYTHON, FAKE, "--dir", self.zeph, "--tls-dir", os.path.join(self.zeph, "tls"),
                                 "--shared-tls", os.path.join(self.peers, "tls"),
                                 "--key-file", os.path.join(self.zeph, "registration.pem"),
                                 "--token-key-file", os.path.join(self.zeph, "token.key"),
                                 "--state-file", os.path.join(self.zeph, "state.pickle"),
                                 "--imap", f"127.0.0.1:{self.ports['imap']}",
                                 "--ports", ",".join(str(self.ports[name]) for name in
                                                     ("fake_main", "fake_other", "fake_plain"))],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, process_group=0)
        self.started.append(("fake backend", fake))
        for _ in range(600):
            if os.path.exists(ports_file):
                break
            if fake.poll() is not None:
                raise Failed("the fake backend did not start:\n" + open(log.name).read())
            time.sleep(0.05)
        else:
            raise Failed("the fake backend did not start within 30 s")
        with open(ports_file) as source:
            self.fake_ports = json.load(source)
        with open(log.name) as source:
            first = source.readline().strip()
        origin = f"https://127.0.0.1:{self.fake_ports['main']}"
        say(f"  backend    {origin}  [{first}]")
        # The demo address is provisioned: mail on the loopback Dovecot, over implicit TLS.
        self.control("POST", "/__fake/appconfig", {"email": EMAIL, "entries": [
            {"appconfig_id": 1, "AppServiceHosts": "127.0.0.1", "AppServicePort": self.ports["imaps"],
             "AllowMultipleAccounts": "true",  # the Gmail account joins as a second one
             "AppCalDAVConfiguration": {"ServerAddress": "127.0.0.1", "ServerPort": self.ports["dav"]},
             "AppCardDAVConfiguration": {"ServerAddress": "127.0.0.1", "ServerPort": self.ports["dav"]}}]})

    def seed_fake(self):
        """Google's side of the Gmail account, the main account's services and an empty settings document, put in
        the fake at the first start; later starts find them as the last run left them (the fake keeps its data in
        the demo folder, as the real services keep theirs), so the program's sync state still matches them."""
        if self.fake_ports.get("restored"):
            return
        today = calendars.local_today()
        fakes.seed_google(self.control, today)
        fakes.seed_services(self.control, EMAIL, self.tomorrow_morning(today))
        self.control("POST", "/__fake/user_setting", {"subject": EMAIL, "setting": {}, "version": 1})

    @staticmethod
    def tomorrow_morning(today):
        """9:00 tomorrow on the machine's clock, as the service's UTC text."""
        moment = (today + datetime.timedelta(days=1)).replace(hour=9)
        return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    def sign_in_gmail(self, accounts):
        """As the web UI adds a Gmail account: Google's pages (the fake's) are followed by the program itself."""
        known = [row["id"] for row in accounts if row.get("email") == GMAIL]
        if known:
            self.gmail_account = known[0]
        else:
            _, answer = self.call("start_oauth_login", {"request": {"email": GMAIL, "provider": "gmail",
                                                                    "sub_add": True}})
            self.gmail_account = answer["account_id"]
            self.call("update_account", {"accountId": self.gmail_account, "request": {"mail_sync_enabled": True}})
            self.call("set_setting", {"scope": f"account:{self.gmail_account}", "key": "onboardingPending",
                                      "value": False})
        began = time.time()
        # Mail, calendars and task lists come with the account's round; the contacts with their own pass.
        self.call("sync_account_progressive", {"accountId": self.gmail_account}, timeout=600)
        self.call("sync_contacts_cmd", {"accountId": self.gmail_account}, timeout=600)
        say(f"  Gmail      {GMAIL} {'signed in before' if known else 'signed in'}, synced (mail, calendar, tasks, "
            f"contacts) in {time.time() - began:.1f} s")

    def gmail_state(self):
        return self.control("GET", f"/__fake/gmail/state?email={urllib.parse.quote(GMAIL)}", None)

    def control(self, method, path, body):
        context = ssl.create_default_context(cafile=self.fake_ports["ca"])
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"https://127.0.0.1:{self.fake_ports['main']}{path}", method=method,
                                         data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    # ---- the program ----

    def start_program(self):
        for sub in ("run", "data", "state", "config", "cache"):
            os.makedirs(os.path.join(self.app, sub), exist_ok=True)
        os.chmod(os.path.join(self.app, "run"), 0o700)
        origin = f"https://127.0.0.1:{self.fake_ports['main']}"
        env = {k: v for k, v in os.environ.items() if k not in ("BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL")}
        env.update({
            "XDG_RUNTIME_DIR": os.path.join(self.app, "run"), "XDG_DATA_HOME": os.path.join(self.app, "data"),
            "XDG_STATE_HOME": os.path.join(self.app, "state"), "XDG_CONFIG_HOME": os.path.join(self.app, "config"),
            "XDG_CACHE_HOME": os.path.join(self.app, "cache"), "BRIMLET_MACHINE_ID": "brimlet-local-demo",
            "BRIMLET_ZEPH_API_URL": origin + "/v1", "BRIMLET_ZEPH_MAILBOX_URL": origin + "/mailbox",
            "BRIMLET_ZEPH_SCHEDULE_SEND_URL": origin + "/schedule", "BRIMLET_ZEPH_READ_RECEIPT_URL": origin + "/receipt",
            # Nothing leaves the machine: the suite's and Google's addresses go to the fake as well.
            "BRIMLET_QUORVANE_OAUTH_URL": origin + "/suite", "BRIMLET_GOOGLE_USERINFO_URL": origin + "/google",
            "SSL_CERT_FILE": self.fake_ports["ca"], "BRIMLET_LOGIN_SMTP_PORT": str(self.ports["smtps"]),
            "BRIMLET_DEFAULT_MAIL_HOST": "127.0.0.1", "BRIMLET_DEFAULT_SMTP_HOST": "127.0.0.1",
            "BRIMLET_GMAIL_API_URL": origin + "/google/gmail/v1/users/me",
            "BRIMLET_GOOGLE_CALENDAR_URL": origin + "/google/calendar/v3",
            "BRIMLET_GOOGLE_TASKS_URL": origin + "/google/tasks/v1",
            "BRIMLET_GOOGLE_PEOPLE_URL": origin + "/google/people/v1",
            # Google's sign-in page is the fake's: the program follows its redirects as the browser would.
            "BRIMLET_WEB_AUTH": "follow",
            # The backend's other services: the fake where it serves them.
            "BRIMLET_ZEPH_SECURE_MAIL_URL": origin + "/secure", "BRIMLET_ZEPH_SHARED_CONTACTS_URL": origin + "/shared",
            "BRIMLET_ZEPH_STORAGE_URL": origin + "/storage", "BRIMLET_ZEPH_SEARCH_URL": origin + "/search-api/v1",
            "BRIMLET_GATE_NOTICE_URL": origin + "/notice.json", "BRIMLET_GATE_NOTICE_DOMAIN": "127.0.0.1",
            "BRIMLET_CRASH_REPORT_URL": f"https://{'0' * 32}@127.0.0.1:{self.fake_ports['main']}/sentry/1",
            "BRIMLET_DUSTVEIL_URL": f"https://127.0.0.1:{self.fake_ports['other']}/mail/set_opt.php",
            # Where the fake serves nothing, a loopback port where nothing listens: server discovery (service
            # records, the ISP database, autoconfig), the logo images, the suite's API and the update feed.
            "BRIMLET_DISCOVERY_DNS_SERVERS": NOWHERE_DNS,
            "BRIMLET_ISPDB_URL": NOWHERE + "/ispdb",
            "BRIMLET_AUTOCONFIG_HOST_URL": NOWHERE + "/autoconfig/{domain}/mail/config-v1.1.xml",
            "BRIMLET_AUTOCONFIG_WELL_KNOWN_URL": NOWHERE + "/well-known/{domain}/mail/config-v1.1.xml",
            "BRIMLET_ZEPH_LOGO_URL": NOWHERE + "/logo", "BRIMLET_QUORVANE_API_URL": NOWHERE + "/quorvane",
            "BRIMLET_UPDATE_FEED_URL": NOWHERE + "/desktop/latest/{{target}}/latest.json",
        })
        self.env = env
        out = open(os.path.join(self.app, "program.out"), "w")
        began = time.time()
        program = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   process_group=0)
        self.started.append(("program", program))
        with open(os.path.join(self.dir, "program.pid"), "w") as note:
            note.write(str(program.pid))
        for _ in range(1200):
            if program.poll() is not None:
                raise Failed(f"the program ended at start (exit {program.returncode}); see {out.name}")
            if self.call("list_accounts", {}, check=False)[0] == 0:
                break
            time.sleep(0.05)
        else:
            raise Failed("the program's socket did not come up within 60 s")
        say(f"  program    {self.program} (pid {program.pid}), up in {time.time() - began:.1f} s;"
            f" data in {os.path.join(self.app, 'data', 'brimlet')}")

    def call(self, command, args, check=True, timeout=120):
        """`brimlet call`: (exit code, parsed answer or the error text)."""
        done = subprocess.run([self.program, "call", command, json.dumps(args, ensure_ascii=False)], env=self.env,
                              capture_output=True, text=True, timeout=timeout)
        text = done.stdout if done.returncode == 0 else done.stderr
        try:
            value = json.loads(text) if text.strip() else None
        except ValueError:
            value = text.strip()
        if check and done.returncode != 0:
            raise Failed(f"{command} failed: {text.strip()}")
        return done.returncode, value

    def sign_in(self):
        _, accounts = self.call("list_accounts", {})
        mine = [row["id"] for row in accounts if row.get("email") == EMAIL]
        if mine:
            self.account = mine[0]
            say(f"  account    {EMAIL} signed in before ({self.account})")
            self.sync_dav()
            self.sign_in_gmail(accounts)
            return
        began = time.time()
        feed = EventFeed(os.path.join(self.app, "run", "brimlet", "ipc.sock"))
        try:
            _, answer = self.call("login", {"request": {"email": EMAIL, "password": PASSWORD}})
            self.account = answer["account_id"]
            # What the sign-in started after it answered (the backend registration, the settings pull, the first
            # listing of folders, calendars and address books) ends before the demo's own calls, as the web UI
            # waits for it before its onboarding screens.
            eventually(lambda: sign_in_ended(feed, self.account), 300,
                       "the sign-in's follow-ups did not end within 300 s")
        finally:
            feed.close()
        signed = time.time()
        # The onboarding's confirmation, as the web UI sends it: mail on, the marker cleared.
        self.call("update_account", {"accountId": self.account, "request": {"mail_sync_enabled": True}})
        self.call("set_setting", {"scope": f"account:{self.account}", "key": "onboardingPending", "value": False})
        self.call("sync_account_progressive", {"accountId": self.account}, timeout=600)
        # The sign-in has already started the first sync, so the call above may answer before it ends: the
        # newest conversation (the one searched for) is on the first page once the search finds it.
        end = time.time() + 300
        while not self.call("search_threads", {"request": {"query": MARKER, "account_id": self.account,
                                                          "limit": 1}})[1]:
            if time.time() > end:
                raise Failed(f"the first sync stored no message with \"{MARKER}\" within 300 s")
            time.sleep(0.2)
        say(f"  account    {EMAIL} signed in in {signed - began:.1f} s; its newest mail listed and searchable "
            f"{time.time() - signed:.1f} s later (older mail goes on arriving in the background)")
        self.sync_dav()
        self.sign_in_gmail([])

    def sync_dav(self):
        """What a user's refresh does: the calendars and the address books pulled from the server."""
        began = time.time()
        self.call("sync_calendars", {"accountId": self.account}, timeout=600)
        # The server's calendars arrive listed but not synced: each is switched on, as in the calendar settings.
        _, listed = self.call("list_calendars", {"accountId": self.account})
        self.calendars = {row["name"]: row["id"] for row in listed}
        switched = [row["id"] for row in listed if not row.get("is_sync")]
        for calendar_id in switched:
            self.call("set_calendar_sync", {"calendarId": calendar_id, "sync": True})
        if switched:
            self.call("sync_calendars", {"accountId": self.account}, timeout=600)
        self.call("sync_contacts_cmd", {"accountId": self.account}, timeout=600)
        say(f"  synced     calendars, tasks and contacts in {time.time() - began:.1f} s")

    # ---- the sample calls ----

    def folder_ids(self):
        _, folders = self.call("list_folders", {"accountId": self.account})
        ids = {}
        for folder in folders:
            ids[folder.get("full_path") or folder.get("name")] = folder["id"]
        return ids

    def sample_calls(self):
        """(label, command line) pairs, ids filled in."""
        folders = self.folder_ids()
        inbox, archive = folders.get("INBOX"), folders.get("Archive")
        if not inbox or not archive:
            raise Failed(f"list_folders: no INBOX or Archive among {sorted(folders)}")
        _, hits = self.call("search_threads", {"request": {"query": MARKER, "account_id": self.account, "limit": 5}})
        if not hits:
            raise Failed(f"search_threads: the seeded conversation with \"{MARKER}\" is not found")
        message = hits[0]["latest_message_id"]
        # A message to move: the oldest of the first page of the INBOX that is not the one opened.
        _, page = self.call("list_messages", {"request": {"folder_id": inbox, "per_page": 20}})
        movable = next((m for m in reversed(page) if m["id"] != message), None)
        if movable is None:
            raise Failed("list_messages: the INBOX has no message to move")
        program = shlex.quote(self.program)

        def line(command, args):
            return f"{program} call {command} {shlex.quote(json.dumps(args, ensure_ascii=False))}"

        self.subject = f"Hello from the demo {int(time.time())}"
        tasks = self.calendars.get("Tasks")
        if not tasks:
            raise Failed(f"list_calendars: no \"Tasks\" among {sorted(self.calendars)}")
        day_start = calendars.local_today()
        day_end = day_start + datetime.timedelta(days=1)
        as_utc = lambda moment: moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        self.day = (as_utc(day_start), as_utc(day_end))
        self.task = f"Try the demo {int(time.time())}"
        self.scheduled = f"Scheduled from the demo {int(time.time())}"
        zone = time.strftime("%Z") or "the machine's zone"
        gmail_folders = {}
        for folder in self.call("list_folders", {"accountId": self.gmail_account})[1]:
            gmail_folders[folder.get("full_path") or folder.get("name")] = folder["id"]
        gmail_inbox, travel = gmail_folders.get("INBOX"), gmail_folders.get(GMAIL_LABEL[0])
        if not gmail_inbox or not travel:
            raise Failed(f"list_folders (Gmail): no INBOX or {GMAIL_LABEL[1]} among {sorted(gmail_folders)}")
        _, gmail_page = self.call("list_messages", {"request": {"folder_id": gmail_inbox, "per_page": 20}})
        flight = next((m["id"] for m in gmail_page if m.get("subject") == GMAIL_OPENED[1]), None)
        if flight is None:
            raise Failed(f"list_messages (Gmail): \"{GMAIL_OPENED[1]}\" is not in the INBOX")
        return [
            ("list the INBOX", line("list_messages", {"request": {"folder_id": inbox, "per_page": 20}})),
            ("search", line("search_threads", {"request": {"query": MARKER, "account_id": self.account, "limit": 20}})),
            ("read a message", line("get_message", {"messageId": message})),
            ("send a message (to yourself)", line("send_mail", {"accountId": self.account, "request": {
                "to_addr": [{"email": EMAIL, "name": "Alice"}], "subject": self.subject,
                "body_text": "Sent from the local demo.\n"}})),
            ("move a message to Archive", line("move_message", {"messageId": movable["id"],
                                                                "targetFolderId": archive})),
            ("list the folders", line("list_folders", {"accountId": self.account})),
            (f"today's events (the day in {zone}, from local midnight to midnight)",
             line("list_event_instances", {"request": {"account_id": self.account, "start": self.day[0],
                                                       "end": self.day[1]}})),
            ("list the calendars and task lists", line("list_calendars", {"accountId": self.account})),
            ("create a task", line("create_todo", {"accountId": self.account, "request": {
                "calendar_id": tasks, "summary": self.task, "due": day_start.strftime("%Y-%m-%dT18:00:00"),
                "priority": 0}})),
            ("list the tasks", line("list_todos_cmd", {"accountId": self.account})),
            ("suggest a contact as you type \"zel\"", line("search_contacts_cmd", {"query": "zel", "limit": 10})),
            ("reminders that went off", line("list_calendar_alerts", {})),
            ("Google Calendar: today's events", line("list_event_instances", {"request": {
                "account_id": self.gmail_account, "start": self.day[0], "end": self.day[1]}})),
            ("Gmail: list the INBOX", line("list_messages", {"request": {"folder_id": gmail_inbox, "per_page": 20}})),
            ("Gmail: read a message", line("get_message", {"messageId": flight})),
            (f"Gmail: label it \"{GMAIL_LABEL[1]}\" (it stays in the INBOX)", line("set_message_labels", {
                "accountId": self.gmail_account,
                "assignments": [{"message_id": flight, "label_folder_ids": [travel]}]})),
            (f"Google Tasks: the tasks of \"{fakes.GOOGLE_TASK_LIST[1]}\"", line("list_todos_cmd", {
                "accountId": self.gmail_account})),
            (f"Google contacts: suggest as you type \"{PEOPLE_QUERY}\"", line("search_contacts_cmd", {
                "query": PEOPLE_QUERY, "limit": 10})),
            ("Google contacts: the labels", line("list_contact_categories_cmd", {"accountId": self.gmail_account})),
            ("scheduled send: schedule a message for 9:00 tomorrow", line("create_scheduled_email_from_draft", {
                "accountId": self.account, "req": {"to_addr": [{"email": EMAIL, "name": "Alice"}],
                                                   "subject": self.scheduled, "body_text": "Scheduled from the demo.\n"},
                "scheduledTime": self.tomorrow_morning(day_start)})),
            ("scheduled send: the scheduled messages", line("list_scheduled_emails", {
                "accountId": self.account, "params": {}})),
            ("read receipts: who read the tracked message", line("get_read_receipt_status_by_message_id", {
                "accountId": self.account, "messageId": fakes.TRACKED[0], "force": False})),
            ("signatures", line("list_signatures_cmd", {"accountId": self.account})),
            ("mailbox settings: the vacation reply", line("get_vacation", {"accountId": self.account})),
            ("mailbox settings: turn the vacation reply on", line("set_vacation", {
                "accountId": self.account, "settings": dict(fakes.VACATION, enabled=True)})),
            ("mailbox settings: the server's filter rules", line("list_server_rules", {"accountId": self.account})),
        ], {"message": message, "moved_header_id": movable["message_id"]}

    def print_calls(self, calls):
        say()
        say("Try it (in another terminal):")
        say(f"  export XDG_RUNTIME_DIR={shlex.quote(self.env['XDG_RUNTIME_DIR'])}")
        for label, text in calls:
            say(f"  # {label}")
            say(f"  {text}")
        say("  # the program's events as they happen (Ctrl-C ends it)")
        say(f"  {shlex.quote(self.program)} events")
        say()

    # ---- stopping ----

    def stop(self):
        for name, process in reversed(self.started):
            if process is None:
                continue
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    say(f"  {name} ignored SIGTERM; killing it")
                    process.kill()
                    process.wait()
        if any(process is None for _, process in self.started):
            subprocess.run([os.path.join(PEERS, "stop-peers.sh"), self.peers, "imap", "smtp", "dav"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started = []
        pid_file = os.path.join(self.dir, "program.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)

    def up(self):
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)  # Dovecot's users walk down to the mail
        refuse_closed_parents(self.dir)
        self.stop_leftovers()
        self.load_ports()
        began = time.time()
        say(f"Demo folder {self.dir}")
        self.start_mail_servers()
        self.start_dav()
        self.seed()
        self.start_fake()
        self.seed_fake()
        self.start_program()
        self.sign_in()
        calls, picked = self.sample_calls()
        self.print_calls(calls)
        say(f"Ready in {time.time() - began:.1f} s.")
        return calls, picked


# ---- the check ----

def eventually(condition, limit, what):
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return
        time.sleep(0.25)
    raise Failed(what)


def run_printed(demo, label, text):
    """Runs a printed line as a user would paste it; its answer."""
    done = subprocess.run(["/bin/bash", "-c", text], env=demo.env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failed(f"call \"{label}\" exited {done.returncode}: {done.stderr.strip()[:400]}\n  {text}")
    try:
        return json.loads(done.stdout)
    except ValueError:
        raise Failed(f"call \"{label}\" printed no JSON: {done.stdout[:200]}\n  {text}")


def grep_files(paths, text):
    found = []
    for path in paths:
        try:
            with open(path, "rb") as source:
                if text.encode() in source.read():
                    found.append(path)
        except OSError:
            pass
    return found


def check_calls(demo, calls, picked):
    answers = {}
    for label, text in calls:
        began = time.time()
        answer = run_printed(demo, label, text)
        answers[label] = answer
        say(f"  ok  {label} ({time.time() - began:.2f} s)")
        if label == "list the INBOX" and not (isinstance(answer, list) and answer):
            raise Failed(f"call \"{label}\": the INBOX lists nothing")
        if label == "search" and not answer:
            raise Failed(f"call \"{label}\": nothing found for \"{MARKER}\"")
        if label == "read a message":
            shown = json.dumps(answer, ensure_ascii=False)
            if MARKER not in shown:
                raise Failed(f"call \"{label}\": the message's body is not in the answer: {shown[:300]}")
        if label.startswith("send"):
            eventually(lambda: grep_files(glob.glob(os.path.join(demo.peers, "smtp", "messages", "*.eml")),
                                          demo.subject), 60, f"call \"{label}\": the SMTP server got no message")
            eventually(lambda: grep_files(demo.server_messages("Sent"), demo.subject), 60,
                       f"call \"{label}\": no copy in the server's Sent folder")
        if label.startswith("today's events"):
            check_day_view(demo, label, answer)
        if label == "create a task" and not (isinstance(answer, str) and answer):
            raise Failed(f"call \"{label}\": no task id in the answer: {answer}")
        if label == "list the tasks":
            created = answers.get("create a task")
            summaries = {row.get("summary") for row in answer}
            for wanted in ("Send the quarterly report", "Water the plants", demo.task):
                if wanted not in summaries:
                    raise Failed(f"call \"{label}\": no task \"{wanted}\" among {sorted(map(str, summaries))}")
            if created not in {row.get("id") for row in answer}:
                raise Failed(f"call \"{label}\": the created task {created} is not listed")
        if label.startswith("suggest"):
            names = [row.get("display_name") for row in answer]
            if names != [calendars.SUGGESTED[0]]:
                raise Failed(f"call \"{label}\": suggested {names}, not just {calendars.SUGGESTED[0]}")
        if label.startswith("reminders"):
            check_reminder(demo, label, text, answer)
        if label.startswith("Google Calendar"):
            end = time.time() + 60
            while GOOGLE_EVENT not in {row.get("summary") for row in answer}:
                if time.time() > end:
                    raise Failed(f"call \"{label}\": no \"{GOOGLE_EVENT}\" in {json.dumps(answer)[:300]}")
                time.sleep(1)
                answer = run_printed(demo, label, text)
        if label == "Gmail: list the INBOX" and GMAIL_OPENED[1] not in {m.get("subject") for m in answer}:
            raise Failed(f"call \"{label}\": \"{GMAIL_OPENED[1]}\" is not listed")
        if label == "Gmail: read a message" and GMAIL_OPENED[1] not in json.dumps(answer, ensure_ascii=False):
            raise Failed(f"call \"{label}\": the answer is not the message: {json.dumps(answer)[:300]}")
        if label.startswith("Gmail: label"):
            eventually(lambda: GMAIL_LABEL[0] in demo.gmail_state()["messages"][GMAIL_OPENED[0]]["labelIds"],
                       60, f"call \"{label}\": Google's copy of the message did not get the label")
        check_fake_call(demo, label, text, answer)
        if label.startswith("move"):
            header_id = f"Message-ID: <{picked['moved_header_id']}>"
            eventually(lambda: grep_files(demo.server_messages("Archive"), header_id) and
                       not grep_files(demo.server_messages("INBOX"), header_id), 60,
                       f"call \"{label}\": the message did not reach the server's Archive")
    return answers


def rerun_until(demo, label, text, answer, wanted, limit, what):
    """Runs the printed line again until its answer is `wanted`: what a sync brings in arrives in the background."""
    end = time.time() + limit
    while not wanted(answer):
        if time.time() > end:
            raise Failed(f"call \"{label}\": {what}: {json.dumps(answer, ensure_ascii=False)[:300]}")
        time.sleep(1)
        answer = run_printed(demo, label, text)
    return answer


def check_fake_call(demo, label, text, answer):
    """The calls on what the fake backend holds: Google Tasks and People, and the main account's services."""
    if label.startswith("Google Tasks"):
        rerun_until(demo, label, text, answer, lambda rows: set(fakes.GOOGLE_TASKS) <= {r.get("summary") for r in rows},
                    60, f"not both of {list(fakes.GOOGLE_TASKS)} listed")
    if label.startswith("Google contacts: suggest"):
        rerun_until(demo, label, text, answer,
                    lambda rows: [r.get("display_name") for r in rows] == [fakes.PEOPLE_FOUND[0]], 60,
                    f"not just {fakes.PEOPLE_FOUND[0]} suggested")
    if label == "Google contacts: the labels":
        counts = {row.get("name"): row.get("count") for row in answer}
        if counts != {fakes.PEOPLE_LABELS[0]: 3, fakes.PEOPLE_LABELS[1]: 2}:
            raise Failed(f"call \"{label}\": the labels are {counts}, not Travel (3) and Neighbours (2)")
    if label.startswith("scheduled send: schedule"):
        if answer.get("subject") != demo.scheduled or answer.get("status") != "pending":
            raise Failed(f"call \"{label}\": the answer is not the pending message: {answer}")
        held = {mail["record"]["subject"] for mail in demo.control("GET", "/__fake/schedule_send/state", None)["mails"]}
        if demo.scheduled not in held:
            raise Failed(f"call \"{label}\": the service holds no \"{demo.scheduled}\" (it holds {sorted(held)})")
    if label == "scheduled send: the scheduled messages":
        listed = {row.get("subject") for row in answer}
        for wanted in (fakes.SCHEDULED[1], demo.scheduled):
            if wanted not in listed:
                raise Failed(f"call \"{label}\": no \"{wanted}\" among {sorted(map(str, listed))}")
    if label.startswith("read receipts"):
        _, subject, total, read = fakes.TRACKED
        if (answer.get("subject"), answer.get("total"), answer.get("read")) != (subject, total, read):
            raise Failed(f"call \"{label}\": not {read} of {total} read of \"{subject}\": "
                         f"{json.dumps(answer)[:300]}")
    if label == "signatures":
        # The sign-in synchronises them after it has answered.
        titles = {title for _, title, _ in fakes.SIGNATURES}
        rerun_until(demo, label, text, answer, lambda rows: titles <= {r.get("title") for r in rows}, 30,
                    f"not all of {sorted(titles)} listed")
    if label == "mailbox settings: the vacation reply":
        stored = demo.control("GET", f"/__fake/mailbox?subject={urllib.parse.quote(EMAIL)}", None)["vacation"]
        held = {key: (stored or {}).get(key) for key in fakes.VACATION}  # the service keeps more than it shows
        if answer != held:
            raise Failed(f"call \"{label}\": {answer} is not the service's {held}")
    if label.startswith("mailbox settings: turn"):
        held = demo.control("GET", f"/__fake/mailbox?subject={urllib.parse.quote(EMAIL)}", None)["vacation"]
        if not (held or {}).get("enabled"):
            raise Failed(f"call \"{label}\": the service's vacation reply is still {held}")
    if label.startswith("mailbox settings: the server's filter"):
        if [row.get("name") for row in answer] != [fakes.RULE["name"]]:
            raise Failed(f"call \"{label}\": the rules are {json.dumps(answer)[:300]}")


def check_day_view(demo, label, answer):
    """Today's local day holds the seeded single event and today's instance of the series, and nothing outside it."""
    uids = {row.get("uid") for row in answer}
    for wanted in ("demo-review", "demo-standup"):
        if wanted not in uids:
            raise Failed(f"call \"{label}\": no instance of {wanted} in the day {demo.day}: {sorted(map(str, uids))}")
    start, end = (datetime.datetime.strptime(edge, "%Y-%m-%dT%H:%M:%S.000Z") for edge in demo.day)
    for row in answer:
        if row.get("all_day"):
            continue
        begin = datetime.datetime.strptime(row["begin_time"], "%Y-%m-%dT%H:%M:%SZ")
        finish = datetime.datetime.strptime(row["end_time"], "%Y-%m-%dT%H:%M:%SZ")
        if finish <= start or begin >= end:
            raise Failed(f"call \"{label}\": {row.get('uid')} at {row['begin_time']} lies outside {demo.day}")


def check_reminder(demo, label, text, answer):
    """The seeded alarm goes off a minute after the start: the printed line is run again until it is listed."""
    end = demo.reminder_alarm.timestamp() + 90
    while not any(alert.get("eventUid") == "demo-reminder" for alert in answer):
        if time.time() > end:
            raise Failed(f"call \"{label}\": the reminder due at {demo.reminder_alarm:%H:%M:%S} UTC did not go "
                         f"off: {json.dumps(answer)[:300]}")
        time.sleep(1)
        answer = run_printed(demo, label, text)


def check_nothing_left(demo, pids):
    left = [pid for pid in pids if alive(pid)] + demo_processes(demo.dir)
    if left:
        raise Failed(f"stopping left processes behind: {sorted(set(left))}")
    say("  ok  nothing left running (no process of the demo names its folder)")


def started_pids(demo):
    pids = [p.pid for _, p in demo.started if p is not None]
    try:
        pids.append(int(open(os.path.join(demo.peers, "imap.pid")).read()))
        pids.append(int(open(os.path.join(demo.peers, "smtp.pid")).read()))
        pids.append(int(open(os.path.join(demo.peers, "dav.pid")).read()))
    except (OSError, ValueError):
        pass
    return pids


# The reading calls on what the fake holds, which the second run asks again.
ASKED_AGAIN = ("Google Calendar", "Gmail: list", "Google Tasks", "Google contacts", "read receipts", "signatures",
               "mailbox settings: the vacation", "mailbox settings: the server's filter")


# A write that succeeded but waited long is a note on how busy the machine was, not on what the program did: the
# check runs beside other work in the test suite, where such a note says nothing about the first start.
SLOW_BUT_DONE = re.compile(r"\[db\] write stage=\S+ elapsed_us=\d+ success=true$")


def log_path(demo):
    return os.path.join(demo.app, "state", "brimlet", "logs", "brimlet.log")


def check_no_warning(demo, which, since=0):
    """A start the program has nothing to warn about: the log it wrote from `since` on holds no warning or error."""
    path = log_path(demo)
    with open(path, encoding="utf-8", errors="replace") as source:
        source.seek(since if os.path.getsize(path) >= since else 0)  # a log renamed away since then: all of it
        warned = [line.rstrip() for line in source
                  if ("][WARN][" in line or "][ERROR][" in line) and not SLOW_BUT_DONE.search(line.rstrip())]
    if warned:
        raise Failed(f"the {which} start logged {len(warned)} warnings:\n" + "\n".join(warned[:20]))
    say(f"  ok  the {which} start logged no warning")


def plant_strangers(demo):
    """Pid files as a demo killed with kill -9 leaves them, naming a process that has since taken the pid: one whose
    command line names the program and the fake as theirs do, started without the demo's mark (another instance of
    the same build, a user's own)."""
    environment = {key: value for key, value in os.environ.items() if key != OWNER_VARIABLE}
    stranger = subprocess.Popen([PYTHON, "-c", "import time; time.sleep(600)", demo.program, FAKE],
                                env=environment, stdin=subprocess.DEVNULL, process_group=0)
    os.makedirs(demo.zeph, exist_ok=True)
    with open(os.path.join(demo.dir, "program.pid"), "w") as note:
        note.write(str(stranger.pid))
    with open(os.path.join(demo.zeph, "ports.json"), "w") as note:
        json.dump({"pid": stranger.pid}, note)
    return stranger


def check(demo):
    stranger = plant_strangers(demo)
    try:
        calls, picked = demo.up()
        if stranger.poll() is not None:
            raise Failed(f"the start signalled a process that is not the demo's (pid {stranger.pid}, exit "
                         f"{stranger.returncode})")
        say(f"  ok  a stale pid file naming another process (pid {stranger.pid}) left it running")
    finally:
        stranger.kill()
        stranger.wait()
    check_no_warning(demo, "first")
    say("Checking every printed call:")
    check_calls(demo, calls, picked)
    pids = started_pids(demo)
    demo.stop()
    check_nothing_left(demo, pids)
    inbox_count = len(demo.server_messages("INBOX"))
    say("A second run over the same folder:")
    second_log = os.path.getsize(log_path(demo))
    began = time.time()
    calls, picked = demo.up()
    took = time.time() - began
    listed = run_printed(demo, "list the INBOX", calls[0][1])
    if not listed:
        raise Failed("second run: the INBOX lists nothing")
    if len(demo.server_messages("INBOX")) != inbox_count:
        raise Failed("second run: the mailbox was seeded again")
    say(f"  ok  second run ready in {took:.1f} s with {len(listed)} messages on the INBOX's first page")
    # The fake came back with what the first run left there: the program's sync state (tokens, history) still fits.
    check_calls(demo, [(label, text) for label, text in calls if label.startswith(ASKED_AGAIN)], picked)
    check_no_warning(demo, "second", second_log)
    pids = started_pids(demo)
    demo.stop()
    check_nothing_left(demo, pids)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fresh", action="store_true", help="start over with an empty demo folder")
    parser.add_argument("--check", action="store_true", help="check every printed call, then stop (exit 0 or 1)")
    parser.add_argument("--dir", help="the demo folder (keep its path short: Unix socket paths are limited)")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "brimlet"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("demo: the test mail servers run as root (Dovecot stores mail as nobody); run it as root")
    own_folder = args.check and not args.dir
    folder = args.dir or (tempfile.mkdtemp(prefix="bdc-", dir="/tmp") if args.check else
                          f"/tmp/brimlet-demo-{os.getuid()}")
    folder = os.path.abspath(folder)
    demo = Demo(folder, os.path.abspath(args.program), 10 if args.check else 1)
    if args.fresh and os.path.isdir(folder):
        demo.stop_leftovers()
        shutil.rmtree(folder)

    def on_signal(number, frame):
        raise KeyboardInterrupt
    # Set for both, also where a shell started this with Ctrl-C ignored.
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    code = 0
    try:
        if args.check:
            check(demo)
            say("demo check passed")
        else:
            demo.up()
            say("Ctrl-C stops the servers, the fake backend and the program.")
            while True:
                for name, process in demo.started:
                    if process is not None and process.poll() is not None:
                        raise Failed(f"the {name} ended (exit {process.returncode})")
                time.sleep(1)
    except KeyboardInterrupt:
        say("\nStopping.")
    except (Failed, subprocess.TimeoutExpired) as failure:
        say(f"demo: FAILED: {failure}")
        code = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        demo.stop()
        if own_folder:
            shutil.rmtree(folder, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())

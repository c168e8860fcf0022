#!/usr/bin/python3
"""What the demo puts in the fake backend (tests/fakes/zeph) at its first start, before the program signs in; the
fake keeps it, with every change the program made, in the demo folder for the later starts.

Google's side of the Gmail account: a mailbox with labels, one Google Calendar event this afternoon, a task list
(one task due today, one without a date) and a few People contacts in two labels. The backend services of the main
account: a message scheduled for tomorrow, a tracked send two of whose three recipients read it, two signatures,
a vacation reply (off) and a filter rule.
Used by scripts/demo.py (seed_google and seed_services), which also checks the printed calls against these names."""
import datetime
import time

GMAIL = "gina@gmail.example"
GOOGLE_SCOPES = ("https://mail.google.com/", "openid", "https://www.googleapis.com/auth/userinfo.email",
                 "https://www.googleapis.com/auth/userinfo.profile", "https://www.googleapis.com/auth/calendar",
                 "https://www.googleapis.com/auth/tasks", "https://www.googleapis.com/auth/contacts",
                 "https://www.googleapis.com/auth/contacts.other.readonly",
                 "https://www.googleapis.com/auth/directory.readonly",
                 "https://www.googleapis.com/auth/gmail.settings.basic", "https://www.googleapis.com/auth/drive.file")
GOOGLE_EVENT = "Lisbon trip planning"
GMAIL_OPENED, GMAIL_LABEL = ("g-flight", "Your flight to Lisbon"), ("Label_travel", "Travel")
GOOGLE_TASK_LIST = ("demo-gtasks", "Gina's tasks")
GOOGLE_TASKS = ("Book the hotel in Lisbon", "Renew the passport")  # the first is due today
# The one People contact a suggestion finds (no Radicale card starts so).
PEOPLE_FOUND = ("Ottilie Brandvold", "ottilie.brandvold@travel.example")
PEOPLE_LABELS = ("Travel", "Neighbours")
SCHEDULED = ("demo-scheduled", "Quarterly numbers")
TRACKED = ("demo-tracked@brimlet.test", "Offsite agenda", 3, 2)  # Message-ID, subject, recipients, read by
SIGNATURES = (("demo-sig-work", "Work", "<p>Alice<br>Brimlet Labs</p>"),
              ("demo-sig-short", "Short", "<p>A.</p>"))
VACATION = {"enabled": False, "since": None, "until": None, "subject": "Out of office",
            "message": "I am away this week and will answer when I am back."}
RULE = {"id": 1, "order": 1, "name": "Newsletters to their folder", "enabled": True,
        "rule": {"conditions": [{"test": "from", "value": "news@letters.example"}],
                 "actions": [{"action": "move", "arg": "Newsletters"}]}}


def google_date(moment):
    """Google Tasks keeps a due date as midnight UTC of that date, whatever the zone."""
    return moment.strftime("%Y-%m-%dT00:00:00.000Z")


def seed_google(control, today):
    """The Gmail account on the fake's Google routes: mailbox, calendar, tasks and contacts, the same at each start."""
    # The user grants everything the program asks for on Google's consent page.
    control("POST", "/__fake/config", {"google_scope": " ".join(GOOGLE_SCOPES)})
    control("POST", "/__fake/appconfig", {"email": GMAIL, "entries": [
        {"appconfig_id": 5, "AppServiceHosts": "127.0.0.1", "AppServicePort": 1,
         "AppEmailServiceProvider": "Google"}]})
    senders = ("Trips <trips@airline.example>", "Carol <carol@brimlet.test>", "Shop <orders@shop.example>")
    messages = [{"id": GMAIL_OPENED[0], "subject": GMAIL_OPENED[1], "from": senders[0],
                 "labelIds": ["INBOX", "UNREAD"], "internalDate": int(time.time() - 3600) * 1000}]
    for n in range(1, 30):
        messages.append({"id": f"g-{n:03d}", "subject": f"Order {1000 + n} shipped" if n % 3 == 2 else
                         f"Note {n} from Carol", "from": senders[1 + n % 2],
                         "labelIds": ["INBOX"] + (["Label_receipts"] if n % 3 == 2 else []),
                         "internalDate": int(time.time() - 3600 * (n + 1)) * 1000})
    # Each start's mailbox is a new one to the program: a history cursor of an earlier run lies below this one's
    # floor, so the program reads the mailbox whole again (as from Gmail once its history is gone) instead of
    # keeping what the earlier run changed, such as a label this mailbox no longer has.
    history = int(time.time())
    control("POST", "/__fake/gmail/mailbox", {"email": GMAIL, "history_id": history, "messages": messages,
                                              "labels": [{"id": GMAIL_LABEL[0], "name": GMAIL_LABEL[1]},
                                                         {"id": "Label_receipts", "name": "Receipts"}]})
    control("POST", "/__fake/gmail/history", {"email": GMAIL, "floor": history})
    at = lambda hour: {"dateTime": today.replace(hour=hour).astimezone(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ"), "timeZone": "UTC"}
    control("POST", "/__fake/gcal/seed", {
        "email": GMAIL, "calendars": [{"id": GMAIL, "summary": GMAIL, "accessRole": "owner", "primary": True}],
        "events": {GMAIL: [{"id": "gev-lisbon", "status": "confirmed", "summary": GOOGLE_EVENT,
                            "start": at(16), "end": at(17)}]}})
    control("POST", "/__fake/gtasks/seed", {"email": GMAIL, "lists": [{
        "id": GOOGLE_TASK_LIST[0], "title": GOOGLE_TASK_LIST[1], "tasks": [
            {"id": "gt-hotel", "title": GOOGLE_TASKS[0], "status": "needsAction", "due": google_date(today),
             "notes": "Near the river, two nights"},
            {"id": "gt-passport", "title": GOOGLE_TASKS[1], "status": "needsAction"}]}]})
    control("POST", "/__fake/people", {"email": GMAIL, "persons": people(),
                                       "groups": [{"name": PEOPLE_LABELS[0], "members": [0, 1, 2]},
                                                  {"name": PEOPLE_LABELS[1], "members": [3, 4]}]})


def people():
    """A few of Gina's contacts; the first is the one the sample suggestion finds."""
    named = [PEOPLE_FOUND, ("Rafael Quintela", "rafael@quintela.example"), ("Beatriz Lemos", "bia@lemos.example"),
             ("Hyunwoo Kang", "hyunwoo.kang@mail.example"), ("Nadia Farouk", "nadia.farouk@mail.example"),
             ("Sven Halvorsen", "sven@halvorsen.example")]
    persons = []
    for n, (name, address) in enumerate(named):
        given, family = name.split(" ", 1)
        persons.append({"names": [{"givenName": given, "familyName": family, "displayName": name}],
                        "emailAddresses": [{"value": address, "type": "home"}],
                        "phoneNumbers": [{"value": f"+351 21 000 {n:04d}", "type": "mobile"}]})
    return persons


def seed_services(control, email, tomorrow_morning):
    """The main account's data on the backend's services, under its token subject (the address)."""
    eml = (f"From: Alice <{email}>\r\nTo: Bob <bob@brimlet.test>\r\nSubject: {SCHEDULED[1]}\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nThe numbers of the quarter, attached tomorrow morning.\r\n")
    control("POST", "/__fake/schedule_send/seed", {
        "id": SCHEDULED[0], "eml": eml,
        "fields": {"scheduled_time": tomorrow_morning, "snippet": "The numbers of the quarter"}})
    message_id, subject, total, read = TRACKED
    recipients = [{"email": f"guest{n}@brimlet.test", "type": "to"} for n in range(1, total + 1)]
    control("POST", "/__fake/read_receipt/seed", {"message_id": f"<{message_id}>", "sender": email,
                                                  "subject": subject, "recipients": recipients})
    control("POST", "/__fake/read_receipt/read", {"message_id": f"<{message_id}>", "count": read})
    control("POST", "/__fake/signatures", {"subject": email, "signatures": [
        {"id": gid, "title": title, "default": n == 0,
         "content": f"Content-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n"}
        for n, (gid, title, html) in enumerate(SIGNATURES)]})
    control("POST", "/__fake/mailbox", {"subject": email, "vacation": VACATION, "filters": [RULE]})

#!/usr/bin/python3
"""The demo's calendars, tasks and contacts, put on its CalDAV/CardDAV server (Radicale) as another client of the
same user would: MKCALENDAR and MKCOL for the collections, a PUT of iCalendar or vCard text for each resource.
The program then meets them through its own sync, as a user's data.

A "Work" and a "Personal" calendar (a single event today, an all-day one tomorrow, a daily series with an exception
and a moved instance, events in Seoul's and New York's zones, an invitation with attendees, a yearly birthday),
a "Tasks" list (one due today, one every Monday) and a "Contacts" book of a few hundred cards with labels and
photos. Times are laid out around today in the machine's zone, so the day view of today always has something.
Used by scripts/demo.py (put_all once per demo folder, put_reminder at every start)."""
import base64
import datetime
import importlib.util
import os
import random
import ssl
import urllib.request
from concurrent.futures import ThreadPoolExecutor

_spec = importlib.util.spec_from_file_location(
    "demo_mailbox", os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo-mailbox.py"))
_mailbox = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_mailbox)

# The one contact a suggestion finds (no other name starts so), and the summaries the demo's check looks for.
SUGGESTED = ("Zelda Quillfeather", "zelda.quillfeather@lighthouse.test")
TODAY_EVENT = "Design review"
STANDUP = "Team standup"
REMINDED = "Coffee with Zelda"
LABELS = ("Work", "Family", "Friends", "Clients")
FIRST = ("Mina", "Jun", "Haruto", "Yui", "Claire", "Jonas", "Olga", "Ivan", "Sofia", "Lucas", "Amara", "Noah",
         "Elif", "Mateo", "Priya", "Tomas", "Ines", "Kenji", "Freya", "Omar")
LAST = ("Park", "Seo", "Sato", "Tanaka", "Martin", "Weber", "Petrova", "Ivanov", "Rossi", "Silva", "Okafor",
        "Berg", "Demir", "Lopez", "Nair", "Novak", "Costa", "Mori", "Larsen", "Haddad")


class Server:
    """The demo user's home on the DAV server."""

    def __init__(self, url, user, password, ca):
        self.home = f"{url}/{user}/"
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.context = ssl.create_default_context(cafile=ca)

    def send(self, method, path, body, content_type, ok=(200, 201, 204)):
        request = urllib.request.Request(self.home + path, method=method, data=body.encode(),
                                         headers={"Authorization": self.auth, "Content-Type": content_type})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
                status = answer.status
        except urllib.error.HTTPError as error:
            status = error.code
        if status not in ok:
            raise RuntimeError(f"{method} {self.home + path} answered {status}")

    def make_calendar(self, slug, name, component):
        body = ('<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" '
                'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>'
                f'<D:displayname>{name}</D:displayname><C:supported-calendar-component-set>'
                f'<C:comp name="{component}"/></C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>')
        self.send("MKCALENDAR", f"{slug}/", body, "application/xml", ok=(201, 405, 409))

    def make_book(self, slug, name):
        body = ('<?xml version="1.0" encoding="utf-8"?><D:mkcol xmlns:D="DAV:" '
                'xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:set><D:prop><D:resourcetype><D:collection/>'
                f'<CR:addressbook/></D:resourcetype><D:displayname>{name}</D:displayname></D:prop></D:set></D:mkcol>')
        self.send("MKCOL", f"{slug}/", body, "application/xml", ok=(201, 405, 409))

    def put(self, path, text, content_type):
        self.send("PUT", path, text, content_type + "; charset=utf-8")


def utc(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def calendar(*components):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Brimlet//Demo seed//EN", *components,
                        "END:VCALENDAR", ""])


def event(uid, summary, start, end, *extra):
    stamp = utc(datetime.datetime.now(datetime.timezone.utc))
    return "\r\n".join(["BEGIN:VEVENT", f"UID:{uid}", f"DTSTAMP:{stamp}", start, end, f"SUMMARY:{summary}", *extra,
                        "END:VEVENT"])


def local_today():
    return datetime.datetime.now().astimezone().replace(hour=0, minute=0, second=0, microsecond=0)


def work_events(today):
    """(resource name, iCalendar text) of the Work calendar."""
    tomorrow = today + datetime.timedelta(days=1)
    day = lambda moment: moment.strftime("%Y%m%d")
    first = today - datetime.timedelta(days=7)
    skipped = today - datetime.timedelta(days=2)
    moved = today - datetime.timedelta(days=1)
    standup = [
        event("demo-standup", STANDUP, f"DTSTART;TZID=Europe/Berlin:{day(first)}T093000",
              f"DTEND;TZID=Europe/Berlin:{day(first)}T094500", "RRULE:FREQ=DAILY;COUNT=30",
              f"EXDATE;TZID=Europe/Berlin:{day(skipped)}T093000"),
        event("demo-standup", STANDUP + " (moved)", f"DTSTART;TZID=Europe/Berlin:{day(moved)}T113000",
              f"DTEND;TZID=Europe/Berlin:{day(moved)}T114500", f"RECURRENCE-ID;TZID=Europe/Berlin:{day(moved)}T093000"),
    ]
    in_two_days = today + datetime.timedelta(days=2)
    return [
        ("review.ics", calendar(event("demo-review", TODAY_EVENT, f"DTSTART:{utc(today.replace(hour=14))}",
                                      f"DTEND:{utc(today.replace(hour=15))}", "LOCATION:Room 4"))),
        ("offsite.ics", calendar(event("demo-offsite", "Company offsite", f"DTSTART;VALUE=DATE:{day(tomorrow)}",
                                       f"DTEND;VALUE=DATE:{day(tomorrow + datetime.timedelta(days=1))}"))),
        ("standup.ics", calendar(*standup)),
        ("seoul.ics", calendar(event("demo-seoul", "Call with the Seoul office",
                                     f"DTSTART;TZID=Asia/Seoul:{day(tomorrow)}T100000",
                                     f"DTEND;TZID=Asia/Seoul:{day(tomorrow)}T110000"))),
        ("new-york.ics", calendar(event("demo-new-york", "Sync with New York",
                                        f"DTSTART;TZID=America/New_York:{day(tomorrow)}T160000",
                                        f"DTEND;TZID=America/New_York:{day(tomorrow)}T163000"))),
        ("invitation.ics", calendar(event(
            "demo-invitation", "Roadmap planning", f"DTSTART:{day(in_two_days)}T130000Z",
            f"DTEND:{day(in_two_days)}T143000Z", "ORGANIZER;CN=Bob:mailto:bob@brimlet.test",
            "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:alice@brimlet.test",
            "ATTENDEE;CN=Carol;PARTSTAT=ACCEPTED:mailto:carol@brimlet.test",
            "ATTENDEE;CN=Dan;PARTSTAT=TENTATIVE:mailto:dan@brimlet.test"))),
    ]


def personal_events(today):
    day = lambda moment: moment.strftime("%Y%m%d")
    dentist = today + datetime.timedelta(days=3)
    birthday = today + datetime.timedelta(days=4)
    return [
        ("dentist.ics", calendar(event("demo-dentist", "Dentist", f"DTSTART:{utc(dentist.replace(hour=8))}",
                                       f"DTEND:{utc(dentist.replace(hour=9))}"))),
        ("birthday.ics", calendar(event("demo-birthday", "Mina's birthday", f"DTSTART;VALUE=DATE:{day(birthday)}",
                                        f"DTEND;VALUE=DATE:{day(birthday + datetime.timedelta(days=1))}",
                                        "RRULE:FREQ=YEARLY"))),
    ]


def todos(today):
    stamp = utc(datetime.datetime.now(datetime.timezone.utc))
    monday = today + datetime.timedelta(days=(7 - today.weekday()) % 7 or 7)
    todo = lambda uid, summary, *extra: calendar("\r\n".join(
        ["BEGIN:VTODO", f"UID:{uid}", f"DTSTAMP:{stamp}", f"SUMMARY:{summary}", "STATUS:NEEDS-ACTION", *extra,
         "END:VTODO"]))
    return [
        ("report.ics", todo("demo-todo-report", "Send the quarterly report", f"DUE:{utc(today.replace(hour=17))}",
                            "PRIORITY:1")),
        ("plants.ics", todo("demo-todo-plants", "Water the plants", f"DUE:{utc(monday.replace(hour=9))}",
                            "RRULE:FREQ=WEEKLY;BYDAY=MO")),
    ]


def cards(count):
    """(resource name, vCard text): the same cards on every run (a fixed random seed)."""
    rng = random.Random(85)
    people = [SUGGESTED + ("Lighthouse Works", ("Work", "Clients"))]
    while len(people) < count:
        first, last = rng.choice(FIRST), rng.choice(LAST)
        n = len(people)
        people.append((f"{first} {last}", f"{first.lower()}.{last.lower()}.{n}@example.test",
                       rng.choice(("Northwind", "Tailspin", "Fabrikam", "")), rng.sample(LABELS, rng.randint(0, 2))))
    out = []
    for n, (name, mail, company, labels) in enumerate(people):
        first, last = name.split(" ", 1)
        lines = ["BEGIN:VCARD", "VERSION:3.0", f"UID:demo-contact-{n}", f"FN:{name}", f"N:{last};{first};;;",
                 f"EMAIL;TYPE=INTERNET:{mail}", f"TEL;TYPE=CELL:+1-555-{1000 + n:04d}"]
        if company:
            lines.append(f"ORG:{company}")
        if labels:
            lines.append("CATEGORIES:" + ",".join(labels))
        if n % 5 == 0:  # every fifth card with a photo
            colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
            lines.append("PHOTO;ENCODING=b;TYPE=PNG:" + base64.b64encode(_mailbox.png(32, 32, colour)).decode())
        out.append((f"contact-{n}.vcf", "\r\n".join(lines + ["END:VCARD", ""])))
    return out


def put_all(server, contacts=300):
    """Every collection and resource; a second call puts the same texts again."""
    today = local_today()
    server.make_calendar("work", "Work", "VEVENT")
    server.make_calendar("personal", "Personal", "VEVENT")
    server.make_calendar("tasks", "Tasks", "VTODO")
    server.make_book("contacts", "Contacts")
    resources = ([("work/" + name, text, "text/calendar") for name, text in work_events(today)] +
                 [("personal/" + name, text, "text/calendar") for name, text in personal_events(today)] +
                 [("tasks/" + name, text, "text/calendar") for name, text in todos(today)] +
                 [("contacts/" + name, text, "text/vcard") for name, text in cards(contacts)])
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda item: server.put(*item), resources))
    return {"events": len(work_events(today)) + len(personal_events(today)), "todos": len(todos(today)),
            "contacts": contacts}


def put_reminder(server, lead_seconds=60):
    """An event of the Work calendar whose alarm goes off `lead_seconds` from now (made again at every start, so
    that each run has one to fire): it starts ten minutes after the alarm."""
    alarm = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(
        seconds=lead_seconds)
    start = alarm + datetime.timedelta(minutes=10)
    text = calendar(event("demo-reminder", REMINDED, f"DTSTART:{utc(start)}",
                          f"DTEND:{utc(start + datetime.timedelta(minutes=30))}",
                          "BEGIN:VALARM", "ACTION:DISPLAY", f"DESCRIPTION:{REMINDED}", "TRIGGER:-PT10M",
                          "END:VALARM"))
    server.put("work/reminder.ics", text, "text/calendar")
    return alarm

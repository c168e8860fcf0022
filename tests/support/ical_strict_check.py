#!/usr/bin/python3
"""Reads iCalendar files as a strict reader would and prints one line per fault (nothing when a file is sound).

A second reader beside the program's own (python3-icalendar): the file must parse without errors, hold one
VCALENDAR with VERSION and PRODID, end its lines with CRLF, and define every TZID its properties use by exactly
one VTIMEZONE with at least one STANDARD or DAYLIGHT observance that has DTSTART, TZOFFSETFROM and TZOFFSETTO
(RFC 5545 3.2.19, 3.6.5). Exit status 1 when any file has a fault."""
import re
import sys

import icalendar
from icalendar.parser import Contentline

# The reader above takes "2025010" for a time of day; these values must be a DATE or a DATE-TIME.
DATE_PROPERTIES = {"DTSTART", "DTEND", "DUE", "RECURRENCE-ID", "EXDATE", "RDATE", "DTSTAMP", "COMPLETED", "CREATED",
                   "LAST-MODIFIED"}
DATE = re.compile(r"^\d{8}$")
DATE_TIME = re.compile(r"^\d{8}T\d{6}Z?$")


def date_value_faults(data):
    faults = []
    unfolded = re.sub(rb"\r?\n[ \t]", b"", data).decode("utf-8", "replace")
    for line in unfolded.splitlines():
        name = re.split(r"[;:]", line, maxsplit=1)[0].upper()
        if name not in DATE_PROPERTIES:
            continue
        try:
            _, params, value = Contentline(line).parts()
        except Exception as e:
            faults.append("%s does not read: %s" % (line, e))
            continue
        as_date = params.get("VALUE", "").upper() == "DATE"
        for one in value.split(","):
            if name == "RDATE" and "/" in one:
                continue  # a period
            if not (DATE if as_date else DATE_TIME).match(one):
                faults.append("%s: %r is not a %s" % (name, one, "DATE" if as_date else "DATE-TIME"))
            elif "TZID" in params and one.endswith("Z"):
                faults.append("%s: a UTC value with a TZID" % name)
    return faults


def faults_of(data):
    faults = []
    if b"\n" in data.replace(b"\r\n", b""):
        faults.append("a line ends without CR")
    faults += date_value_faults(data)
    try:
        calendars = icalendar.Calendar.from_ical(data, multiple=True)
    except Exception as e:  # the reader names what it could not read
        return faults + ["does not parse: %s" % e]
    if len(calendars) != 1:
        return faults + ["%d VCALENDARs" % len(calendars)]
    calendar = calendars[0]
    for component in calendar.walk():
        for error in getattr(component, "errors", []):
            faults.append("%s: %s" % (component.name, error))
    for name in ("VERSION", "PRODID"):
        if name not in calendar:
            faults.append("no " + name)
    defined = {}
    for zone in calendar.walk("VTIMEZONE"):
        tzid = str(zone.get("TZID", ""))
        defined[tzid] = defined.get(tzid, 0) + 1
        observances = [c for c in zone.subcomponents if c.name in ("STANDARD", "DAYLIGHT")]
        if not observances:
            faults.append("VTIMEZONE %s has no observance" % tzid)
        for o in observances:
            for needed in ("DTSTART", "TZOFFSETFROM", "TZOFFSETTO"):
                if needed not in o:
                    faults.append("VTIMEZONE %s: %s without %s" % (tzid, o.name, needed))
    for tzid, count in defined.items():
        if count > 1:
            faults.append("VTIMEZONE %s defined %d times" % (tzid, count))
    used = set()
    for component in calendar.walk():
        if component.name in ("VTIMEZONE", "STANDARD", "DAYLIGHT"):
            continue
        for name, value in component.property_items(recursive=False):
            values = value if isinstance(value, list) else [value]
            for v in values:
                params = getattr(v, "params", {})
                if "TZID" in params:
                    used.add(str(params["TZID"]))
    for tzid in sorted(used - set(defined)):
        faults.append("TZID %s has no VTIMEZONE" % tzid)
    return faults


def main():
    bad = False
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            for fault in faults_of(f.read()):
                bad = True
                print("%s: %s" % (path, fault))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

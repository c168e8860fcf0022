#!/usr/bin/python3
"""Prints, for each calendar file given, the start instants of its occurrences that overlap the window, as one line
of sorted UTC texts ("%Y-%m-%dT%H:%M:%SZ") joined by commas: an expansion independent of the benchmark's own, which
compares it with the rows it wrote.

usage: instance_check.py WINDOW_START WINDOW_END FILE...   (bounds as "%Y-%m-%dT%H:%M:%SZ")
"""
import datetime
import sys

import icalendar
import recurring_ical_events


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def starts(path, start, end):
    with open(path, "rb") as f:
        calendar = icalendar.Calendar.from_ical(f.read())
    out = set()
    for event in recurring_ical_events.of(calendar).between(start, end):
        if str(event.get("STATUS", "")).upper() == "CANCELLED":
            continue
        at = event["DTSTART"].dt
        if not isinstance(at, datetime.datetime):
            at = datetime.datetime(at.year, at.month, at.day, tzinfo=datetime.timezone.utc)
        out.add(at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
    return sorted(out)


def main():
    start, end = utc(sys.argv[1]), utc(sys.argv[2])
    for path in sys.argv[3:]:
        print(",".join(starts(path, start, end)))


if __name__ == "__main__":
    main()

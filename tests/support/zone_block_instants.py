#!/usr/bin/python3
"""Reads the VTIMEZONE block of one TZID in a calendar file with python3-icalendar and prints, for each wall time
given, the UTC instant that block puts it at and the one the zone database (Python's zoneinfo) does, as
"WALL BLOCK DATABASE" lines. The TZID is renamed first, so that the reader can only use the block's own rules.

Usage: zone_block_instants.py FILE TZID WALL... (WALL as YYYYMMDDTHHMMSS). Exit status 1 when the block cannot be
read."""
import datetime
import sys
import zoneinfo

import icalendar


def main():
    path, tzid, walls = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(path, "rb").read().decode("utf-8")
    renamed = text.replace("TZID:" + tzid + "\r\n", "TZID:X-Block-Under-Test\r\n")
    try:
        calendar = icalendar.Calendar.from_ical(renamed)
        blocks = [c for c in calendar.walk("VTIMEZONE") if str(c["TZID"]) == "X-Block-Under-Test"]
        if len(blocks) != 1:
            print("no single block for", tzid)
            return 1
        zone = blocks[0].to_tz()
    except Exception as e:  # the reader's own refusal is the finding
        print("unreadable block:", e)
        return 1
    database = zoneinfo.ZoneInfo(tzid)
    for wall in walls:
        naive = datetime.datetime.strptime(wall, "%Y%m%dT%H%M%S")
        by_block = zone.localize(naive) if hasattr(zone, "localize") else naive.replace(tzinfo=zone)
        by_database = naive.replace(tzinfo=database)
        utc = datetime.timezone.utc
        print(wall, by_block.astimezone(utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
              by_database.astimezone(utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The occurrences a calendar view must show, computed with recurring-ical-events and dateutil (not with the
library the program expands with), for a table of series stored on a CalDAV server.

  listing_oracle.py resources          JSON {file name: iCalendar text} of the table
  listing_oracle.py windows ZONE       JSON [[start, end], ...]: the windows listed, as UTC texts
  listing_oracle.py compare ZONE FILE  FILE holds {uid: [[begin text, ...] per window]} as the program listed them;
                                       prints each difference and exits 1 when there is one

Floating times and dates are the viewer's: they are read in ZONE. Each window is listed whole (an occurrence that
overlaps it counts); a cancelled occurrence is not shown.
"""
import json
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import icalendar
import pytz
import recurring_ical_events

UTC = timezone.utc

# A zone known only from the resource's own VTIMEZONE: central European rules under a name no zone database has.
CUSTOM_ZONE = """BEGIN:VTIMEZONE
TZID:Customized Time Zone
BEGIN:STANDARD
DTSTART:16010101T030000
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:16010101T020000
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3
END:DAYLIGHT
END:VTIMEZONE
"""

# uid: the lines of the master VEVENT (without UID and DTSTAMP), then the lines of each override, then whether the
# resource carries the custom VTIMEZONE. Series start in 2024; the windows lie in 2031.
BE = "TZID=Europe/Berlin"
NY = "TZID=America/New_York"
LA = "TZID=America/Los_Angeles"
SE = "TZID=Asia/Seoul"
SERIES = {
    # Hours, minutes and seconds, with intervals that do not divide a day and with BY parts.
    "hourly-byhour": ["DTSTART:20240101T090000Z", "DURATION:PT20M", "RRULE:FREQ=HOURLY;BYHOUR=9,17"],
    "hourly-3": [f"DTSTART;{BE}:20240101T091500", "DURATION:PT30M", "RRULE:FREQ=HOURLY;INTERVAL=3"],
    "hourly-5": ["DTSTART:20240101T090000Z", "DURATION:PT30M", "RRULE:FREQ=HOURLY;INTERVAL=5"],
    "hourly-8": ["DTSTART:20240101T090000Z", "DURATION:PT30M", "RRULE:FREQ=HOURLY;INTERVAL=8"],
    "hourly-12-new-york": [f"DTSTART;{NY}:20240101T090000", "DURATION:PT1H", "RRULE:FREQ=HOURLY;INTERVAL=12"],
    "hourly-7-byday": ["DTSTART:20240101T091723Z", "DURATION:PT10M", "RRULE:FREQ=HOURLY;INTERVAL=7;BYDAY=MO,TU"],
    "hourly-5-byminute": [f"DTSTART;{SE}:20240101T090000", "DURATION:PT5M", "RRULE:FREQ=HOURLY;INTERVAL=5;BYMINUTE=0,30"],
    "minutely-7-byhour": ["DTSTART:20240101T090300Z", "DURATION:PT2M", "RRULE:FREQ=MINUTELY;INTERVAL=7;BYHOUR=9,10"],
    "minutely-45": [f"DTSTART;{LA}:20240101T001000", "DURATION:PT10M", "RRULE:FREQ=MINUTELY;INTERVAL=45"],
    "minutely-13-byhour": ["DTSTART:20240101T091723Z", "DURATION:PT3M",
                           "RRULE:FREQ=MINUTELY;INTERVAL=13;BYHOUR=9,10,11"],
    "minutely-byhour-byday": ["DTSTART:20240102T130000Z", "DURATION:PT1M", "RRULE:FREQ=MINUTELY;BYHOUR=13;BYDAY=TU"],
    "minutely-30-count": ["DTSTART:20240101T000000Z", "DURATION:PT15M", "RRULE:FREQ=MINUTELY;INTERVAL=30;COUNT=130760"],
    "secondly-byminute": ["DTSTART:20240101T110500Z", "DURATION:PT5S",
                          "RRULE:FREQ=SECONDLY;INTERVAL=20;BYHOUR=11;BYMINUTE=5"],
    # Days, weeks, months and years.
    "daily-berlin": [f"DTSTART;{BE}:20240101T090000", f"DTEND;{BE}:20240101T093000", "RRULE:FREQ=DAILY"],
    "daily-3-until": [f"DTSTART;{LA}:20240102T180000", "DURATION:PT1H",
                      "RRULE:FREQ=DAILY;INTERVAL=3;UNTIL=20311101T000000Z"],
    "weekly-wkst-su": [f"DTSTART;{SE}:20240102T100000", "DURATION:PT1H",
                       "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;WKST=SU"],
    "weekly-wkst-mo": [f"DTSTART;{SE}:20240102T100000", "DURATION:PT1H",
                       "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;WKST=MO"],
    "weekly-new-york": [f"DTSTART;{NY}:20240105T083000", "DURATION:PT45M", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR"],
    "weekly-berlin-late": [f"DTSTART;{BE}:20240106T233000", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;BYDAY=SA,SU"],
    "weekly-seoul": [f"DTSTART;{SE}:20240101T070000", "DURATION:PT30M", "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"],
    "weekly-los-angeles": [f"DTSTART;{LA}:20240107T013000", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;BYDAY=SU"],
    "monthly-last-friday": [f"DTSTART;{BE}:20240126T150000", "DURATION:PT1H", "RRULE:FREQ=MONTHLY;BYDAY=-1FR"],
    "monthly-31": ["DTSTART:20240131T120000Z", "DURATION:PT1H", "RRULE:FREQ=MONTHLY;BYMONTHDAY=31"],
    "monthly-last-day": [f"DTSTART;{SE}:20240131T230000", "DURATION:PT2H", "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1"],
    "monthly-last-weekday": [f"DTSTART;{NY}:20240131T170000", "DURATION:PT1H",
                             "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"],
    "monthly-second-tuesday-count": [f"DTSTART;{BE}:20240109T100000", "DURATION:PT1H",
                                     "RRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=100"],
    "yearly-first-sundays": ["DTSTART:20240303T080000Z", "DURATION:PT1H", "RRULE:FREQ=YEARLY;BYMONTH=3,11;BYDAY=1SU"],
    "yearly-every-other": [f"DTSTART;{LA}:20230617T090000", "DURATION:PT1H", "RRULE:FREQ=YEARLY;INTERVAL=2"],
    # Excluded and added dates, zoned and in UTC.
    "daily-exdate-zoned": [f"DTSTART;{BE}:20240101T120000", "DURATION:PT1H", "RRULE:FREQ=DAILY",
                           f"EXDATE;{BE}:20310617T120000,20310305T120000"],
    "daily-exdate-rdate-utc": ["DTSTART:20240101T140000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY",
                               "EXDATE:20310617T140000Z", "RDATE:20310617T160000Z"],
    "weekly-rdate-zoned": [f"DTSTART;{NY}:20240103T100000", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;BYDAY=WE",
                           f"RDATE;{NY}:20310617T150000,20310310T100000"],
    # Overrides: moved, cancelled, one in the spring gap and one in the repeated hour of autumn.
    "override-moved": [f"DTSTART;{BE}:20240101T100000", "DURATION:PT1H", "RRULE:FREQ=DAILY",
                       [f"RECURRENCE-ID;{BE}:20310617T100000", f"DTSTART;{BE}:20310617T153000", "DURATION:PT1H"]],
    "override-cancelled": [f"DTSTART;{SE}:20240101T100000", "DURATION:PT1H", "RRULE:FREQ=DAILY",
                           [f"RECURRENCE-ID;{SE}:20310617T100000", f"DTSTART;{SE}:20310617T100000", "DURATION:PT1H",
                            "STATUS:CANCELLED"]],
    "override-in-gap": [f"DTSTART;{NY}:20240101T023000", "DURATION:PT30M", "RRULE:FREQ=DAILY",
                        [f"RECURRENCE-ID;{NY}:20310309T023000", f"DTSTART;{NY}:20310309T110000", "DURATION:PT30M"]],
    "override-in-overlap": [f"DTSTART;{NY}:20240101T013000", "DURATION:PT20M", "RRULE:FREQ=DAILY",
                            [f"RECURRENCE-ID;{NY}:20311102T013000", f"DTSTART;{NY}:20311102T090000",
                             "DURATION:PT20M"]],
    "daily-in-gap-berlin": [f"DTSTART;{BE}:20240101T023000", "DURATION:PT30M", "RRULE:FREQ=DAILY"],
    # Floating, UTC, Windows and VTIMEZONE-only zones.
    "floating-daily": ["DTSTART:20240101T093000", "DTEND:20240101T100000", "RRULE:FREQ=DAILY"],
    "floating-weekly-exdate": ["DTSTART:20240102T200000", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;BYDAY=TU",
                               "EXDATE:20310617T200000"],
    "utc-weekly": ["DTSTART:20240102T230000Z", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;BYDAY=TU,FR"],
    "windows-zone-weekly": ["DTSTART;TZID=W. Europe Standard Time:20240102T083000", "DURATION:PT1H",
                            "RRULE:FREQ=WEEKLY;BYDAY=TU"],
    "windows-zone-daily": ["DTSTART;TZID=Korea Standard Time:20240101T213000", "DURATION:PT1H", "RRULE:FREQ=DAILY"],
    "custom-zone-weekly": ["DTSTART;TZID=Customized Time Zone:20240102T233000", "DURATION:PT1H",
                           "RRULE:FREQ=WEEKLY;BYDAY=TU", "custom"],
    "custom-zone-single": ["DTSTART;TZID=Customized Time Zone:20310617T233000",
                           "DTEND;TZID=Customized Time Zone:20310618T003000", "custom"],
    # All-day series and single events, and single timed events. The single all-day and floating events are kept
    # as their own text (a date, a wall time): the listing must read them as the viewer's day and wall time.
    "all-day-weekly": ["DTSTART;VALUE=DATE:20240102", "DTEND;VALUE=DATE:20240103", "RRULE:FREQ=WEEKLY;BYDAY=TU"],
    "all-day-until-date": ["DTSTART;VALUE=DATE:20240101", "DTEND;VALUE=DATE:20240102",
                           "RRULE:FREQ=DAILY;UNTIL=20310617"],
    "all-day-single": ["DTSTART;VALUE=DATE:20310617", "DTEND;VALUE=DATE:20310618"],
    "all-day-single-next": ["DTSTART;VALUE=DATE:20310618", "DTEND;VALUE=DATE:20310619"],
    "all-day-single-before": ["DTSTART;VALUE=DATE:20310616", "DTEND;VALUE=DATE:20310617"],
    "single-seoul": [f"DTSTART;{SE}:20310617T080000", f"DTEND;{SE}:20310617T083000"],
    "single-utc": ["DTSTART:20310617T120000Z", "DTEND:20310617T130000Z"],
    "single-floating": ["DTSTART:20310617T220000", "DTEND:20310617T230000"],
    "single-floating-early": ["DTSTART:20310617T003000", "DTEND:20310617T010000"],
}


def vevent(uid, lines):
    out = ["BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20240101T000000Z", f"SUMMARY:{uid}"]
    out += [line for line in lines if isinstance(line, str) and line != "custom"]
    return out + ["END:VEVENT"]


def resource(uid, lines):
    out = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Oracle//Table//EN"]
    if "custom" in lines:
        out += CUSTOM_ZONE.strip().split("\n")
    out += vevent(uid, lines)
    for override in (line for line in lines if isinstance(line, list)):
        out += vevent(uid, override)
    return "\r\n".join(out + ["END:VCALENDAR"]) + "\r\n"


def local_day(zone, day):
    start = datetime.combine(day, datetime.min.time(), zone)
    end = datetime.combine(day + timedelta(days=1), datetime.min.time(), zone)
    return start.astimezone(UTC), end.astimezone(UTC)


def windows(zone):
    """Two local days (a summer day, and the day of North America's autumn change), and a span around each spring and
    each autumn change."""
    out = [local_day(zone, date(2031, 6, 17)), local_day(zone, date(2031, 11, 2))]
    out.append((datetime(2031, 3, 1, tzinfo=UTC), datetime(2031, 4, 10, tzinfo=UTC)))
    out.append((datetime(2031, 10, 20, tzinfo=UTC), datetime(2031, 11, 10, tzinfo=UTC)))
    return out


def text(instant):
    return instant.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def instant_of(value, zone):
    """A DTSTART/DTEND value as an instant: a date is the viewer's midnight, a floating time the viewer's wall time.
    As RFC 5545 reads local times, a wall time in a skipped hour takes the offset before the gap (it is shown an hour
    later) and a repeated one is its first occurrence; the wall time of a zoned value is read again so."""
    if isinstance(value, datetime):
        if value.tzinfo is None:
            return value.replace(tzinfo=zone, fold=0).astimezone(UTC)
        localize = getattr(value.tzinfo, "localize", None)
        if localize is None:
            return value.astimezone(UTC)
        wall = value.replace(tzinfo=None)
        try:
            return localize(wall, is_dst=None).astimezone(UTC)
        except pytz.exceptions.AmbiguousTimeError:
            return localize(wall, is_dst=True).astimezone(UTC)
        except pytz.exceptions.NonExistentTimeError:
            return localize(wall, is_dst=False).astimezone(UTC)
    return datetime.combine(value, datetime.min.time(), zone).astimezone(UTC)


def expected(zone_name):
    zone = ZoneInfo(zone_name)
    spans = windows(zone)
    out = {}
    for uid, lines in SERIES.items():
        calendar = icalendar.Calendar.from_ical(resource(uid, lines))
        per_window = []
        for start, end in spans:
            found = set()
            margin = timedelta(days=2)
            for occurrence in recurring_ical_events.of(calendar).between(start - margin, end + margin):
                if str(occurrence.get("STATUS", "")).upper() == "CANCELLED":
                    continue
                begin = instant_of(occurrence["DTSTART"].dt, zone)
                if "DTEND" in occurrence:
                    finish = instant_of(occurrence["DTEND"].dt, zone)
                elif "DURATION" in occurrence:
                    finish = begin + occurrence["DURATION"].dt
                else:
                    finish = begin
                if begin < end and finish > start:
                    found.add(text(begin))
            per_window.append(sorted(found))
        out[uid] = per_window
    return out


def listed_instant(value, zone):
    """A begin time as the program listed it: a UTC text, a date or a floating time."""
    if value.endswith("Z"):
        return text(datetime.strptime(value, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC))
    if len(value) == 10:
        return text(instant_of(date.fromisoformat(value), zone))
    return text(instant_of(datetime.strptime(value, "%Y-%m-%dT%H:%M:%S"), zone))


def main():
    command = sys.argv[1]
    if command == "resources":
        print(json.dumps({f"{uid}.ics": resource(uid, lines) for uid, lines in SERIES.items()}))
        return 0
    zone_name = sys.argv[2]
    if command == "windows":
        print(json.dumps([[text(a), text(b)] for a, b in windows(ZoneInfo(zone_name))]))
        return 0
    with open(sys.argv[3]) as f:
        listed = json.load(f)
    zone = ZoneInfo(zone_name)
    wanted = expected(zone_name)
    differences = 0
    for uid, per_window in wanted.items():
        got = listed.get(uid, [[] for _ in per_window])
        for index, want in enumerate(per_window):
            have = sorted(listed_instant(v, zone) for v in (got[index] if index < len(got) else []))
            if have != want:
                differences += 1
                print(f"{zone_name} {uid} window {index}: listed {have} expected {want}")
    for uid in listed:
        if uid not in wanted:
            differences += 1
            print(f"{zone_name} listed an unknown uid {uid}")
    print(f"{zone_name}: {len(wanted)} series, {differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())

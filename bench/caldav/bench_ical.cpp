// bench_ical: the iCalendar text layer on the paths a calendar pull and an event save take, each the median of
// five rounds:
// - reading 10,000 resource texts into event records (`parse_calendar_resource`, what the pull does with every
//   resource of a REPORT), against libical parsing the same texts and walking each VEVENT for the same fields;
// - writing 10,000 events field by field into their resource text (`to_ical_vevent_with_attachments`, what a
//   save PUTs), against libical building the same VCALENDAR and serialising it (ours also carries the VTIMEZONE of
//   each zone it names, libical's does not).
// The texts are events as the program writes them: Korean and ASCII titles, zones, attendees, reminders, series,
// exceptions and all-day events.
#include <libical/ical.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/vevent_writer.h"

namespace {

using namespace brimlet::caldav::ical;
using Clock = std::chrono::steady_clock;

// Divisor of the rates as well as the number of events made, so each timed loop must handle
// exactly this many items for its per-second figure to hold.
constexpr std::size_t kTexts = 10'000;
// Odd, so that the median is one round's own time: with five sorted values, index 5 / 2 = 2 is the
// middle one.
constexpr int kRounds = 5;

// Sorts its own copy, so the caller's rounds keep their order and the same vector can be passed
// again, as the closing prints do. Needs at least one value, since an empty vector would be
// indexed out of range.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Builds the input shared by both libraries. Each trait follows from the index through a different
// modulus, which mixes zones, series, exceptions and all-day events in fixed proportions. Every
// optional field that `libical_write` reads unchecked must be filled here for each event.
std::vector<EventFields> generate_events() {
  // The constant seed gives the same description lengths on every run, so figures from different
  // runs are over the same texts.
  std::mt19937 rng(7);
  const char* titles[] = {"\xEC\xA3\xBC\xEA\xB0\x84 \xED\x9A\x8C\xEC\x9D\x98", "Design review, part 2; notes",
                          "\xED\x8C\x80 \xEC\xA0\x90\xEC\x8B\xAC", "1:1"};
  const char* zones[] = {"Asia/Seoul", "Europe/Berlin", "America/Los_Angeles"};
  std::vector<EventFields> out;
  out.reserve(kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) {
    EventFields e;
    e.uid = "bench-" + std::to_string(i) + "@brimlet";
    e.summary = titles[i % 4];
    e.description = (i % 3 == 0) ? std::string("Agenda:\n") + std::string(120 + rng() % 200, 'x') : "Short";
    e.location = "\xED\x9A\x8C\xEC\x9D\x98\xEC\x8B\xA4 " + std::to_string(i % 40);
    // Days stay within 1 to 28 and hours within 8 to 16, so the end, an hour and a half after the
    // start, never leaves the day or the month. For i = 30 this gives day 3, hour 11: 11:00 to
    // 12:30.
    const int day = 1 + static_cast<int>(i % 28), hour = 8 + static_cast<int>(i % 9);
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2024-03-%02dT%02d:00:00", day, hour);
    std::snprintf(end, sizeof end, "2024-03-%02dT%02d:30:00", day, hour + 1);
    e.all_day = i % 10 == 0;
    // Every tenth event is replaced by plain dates and gets no zone. The unset `time_zone` is what
    // later makes `libical_write` pass a null zone and leave out TZID.
    if (e.all_day) {
      std::snprintf(start, sizeof start, "2024-03-%02d", day);
      std::snprintf(end, sizeof end, "2024-03-%02d", day);
    } else {
      e.time_zone = zones[i % 3];
    }
    e.dtstart = start;
    e.dtend = end;
    e.status = "confirmed";
    e.transp = i % 5 == 0 ? "TRANSPARENT" : "OPAQUE";
    e.sequence = static_cast<std::int32_t>(i % 4);
    if (i % 4 == 0) e.rrule = "FREQ=WEEKLY;BYDAY=TU,TH;COUNT=20";
    // Multiples of 8 are also multiples of 4, so an exception date only appears on an event that
    // has a recurrence rule. Its form follows the start: a bare date for all-day events, a date
    // with time otherwise.
    if (i % 8 == 0) e.exdate = e.all_day ? "20240319" : "20240319T090000";
    // Offsets are in seconds relative to the start: -900 is 15 minutes before, and the -86400
    // added to even events is one day before.
    e.alarms = std::vector<std::int64_t>{-900};
    if (i % 2 == 0) e.alarms->push_back(-86400);
    std::vector<ParsedAttendee> people;
    // One to five attendees: i = 0 gives one and i = 4 gives five. The first has accepted and the
    // rest have yet to answer.
    for (std::size_t k = 0; k < 1 + i % 5; ++k)
      people.push_back({"person" + std::to_string(k) + "@example.org", "Person " + std::to_string(k),
                        "REQ-PARTICIPANT", k == 0 ? "ACCEPTED" : "NEEDS-ACTION", "INDIVIDUAL", true});
    e.attendees = std::move(people);
    e.organizer = CalendarAddress{"boss@example.org", "\xEA\xB9\x80 \xEB\xB6\x80\xEC\x9E\xA5"};
    out.push_back(std::move(e));
  }
  return out;
}

// What libical gives for the fields the records hold, so that its parse does the same work.
std::size_t libical_walk(const std::string& text) {
  // The parsed tree belongs to this function and is freed in one call at the end. A text libical
  // can't parse counts as 0.
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (!root) return 0;
  std::size_t seen = 0;
  for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    const struct icaltimetype start = icalcomponent_get_dtstart(ev);
    const struct icaltimetype end = icalcomponent_get_dtend(ev);
    seen += start.year + end.year;
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_ANY_PROPERTY)) {
      // Asking for the text makes libical format each value. The string sits in libical's own
      // temporary buffers, so it is not freed here.
      const char* value = icalproperty_get_value_as_string(p);
      seen += value ? 1 : 0;
      for (icalparameter* q = icalproperty_get_first_parameter(p, ICAL_ANY_PARAMETER); q;
           q = icalproperty_get_next_parameter(p, ICAL_ANY_PARAMETER))
        seen += icalparameter_as_ical_string(q) ? 1 : 0;
    }
  }
  icalcomponent_free(root);
  return seen;
}

// Hands the property back so that it can be built and given its parameter inside a single call
// expression.
icalproperty* with_param(icalproperty* p, icalparameter* q) {
  icalproperty_add_parameter(p, q);
  return p;
}

// Drops the separators by fixed position, because libical reads the basic form:
// "2024-03-05T12:00:00" becomes "20240305T120000". A date without a time must come with `all_day`
// set, otherwise `substr(11, 2)` throws on its ten characters. The joined string is a temporary
// that lives until the end of the full statement, long enough for the parse.
icaltimetype libical_time(const std::string& text, bool all_day, const char* zone) {
  icaltimetype t = icaltime_from_string(all_day ? (text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2)).c_str()
                                                : (text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "T" +
                                                   text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2))
                                                      .c_str());
  if (zone) t = icaltime_set_timezone(&t, icaltimezone_get_builtin_timezone(zone));
  return t;
}

// libical building the same resource and serialising it.
std::size_t libical_write(const EventFields& e) {
  icalcomponent* cal = icalcomponent_new_vcalendar();
  icalcomponent_add_property(cal, icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal, icalproperty_new_prodid("-//Brimlet//Desktop//EN"));
  icalcomponent_add_property(cal, icalproperty_new_calscale("GREGORIAN"));
  icalcomponent* ev = icalcomponent_new_vevent();
  icalcomponent_add_property(ev, icalproperty_new_uid(e.uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_summary(e.summary.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  const char* zone = e.time_zone ? e.time_zone->c_str() : nullptr;
  icalproperty* start = icalproperty_new_dtstart(libical_time(e.dtstart, e.all_day, zone));
  icalproperty* end = icalproperty_new_dtend(libical_time(*e.dtend, e.all_day, zone));
  // The zone reaches the text as a TZID parameter on both times; all-day events have none and skip
  // this.
  if (zone) {
    icalproperty_add_parameter(start, icalparameter_new_tzid(zone));
    icalproperty_add_parameter(end, icalparameter_new_tzid(zone));
  }
  icalcomponent_add_property(ev, start);
  icalcomponent_add_property(ev, end);
  icalcomponent_add_property(ev, icalproperty_new_location(e.location->c_str()));
  icalcomponent_add_property(ev, icalproperty_new_description(e.description->c_str()));
  icalcomponent_add_property(ev, icalproperty_new_status(ICAL_STATUS_CONFIRMED));
  icalcomponent_add_property(ev, icalproperty_new_transp(*e.transp == "OPAQUE" ? ICAL_TRANSP_OPAQUE
                                                                                : ICAL_TRANSP_TRANSPARENT));
  icalcomponent_add_property(ev, icalproperty_new_sequence(static_cast<int>(*e.sequence)));
  if (e.rrule) icalcomponent_add_property(ev, icalproperty_new_rrule(icalrecurrencetype_from_string(e.rrule->c_str())));
  if (e.exdate) icalcomponent_add_property(ev, icalproperty_new_exdate(icaltime_from_string(e.exdate->c_str())));
  icalcomponent_add_property(
      ev, with_param(icalproperty_new_organizer(("mailto:" + e.organizer->email).c_str()),
                     icalparameter_new_cn(e.organizer->cn->c_str())));
  for (const auto& a : *e.attendees) {
    icalproperty* p = icalproperty_new_attendee(("mailto:" + a.email).c_str());
    icalproperty_add_parameter(p, icalparameter_new_cn(a.cn->c_str()));
    icalproperty_add_parameter(p, icalparameter_new_role(ICAL_ROLE_REQPARTICIPANT));
    icalproperty_add_parameter(p, icalparameter_new_partstat(*a.partstat == "ACCEPTED" ? ICAL_PARTSTAT_ACCEPTED
                                                                                        : ICAL_PARTSTAT_NEEDSACTION));
    icalproperty_add_parameter(p, icalparameter_new_cutype(ICAL_CUTYPE_INDIVIDUAL));
    icalproperty_add_parameter(p, icalparameter_new_rsvp(ICAL_RSVP_TRUE));
    icalcomponent_add_property(ev, p);
  }
  for (std::int64_t offset : *e.alarms) {
    icalcomponent* alarm = icalcomponent_new_valarm();
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(alarm, icalproperty_new_description("Reminder"));
    struct icaltriggertype trigger{};
    // A null absolute time makes libical write the trigger as a duration: -900 comes out as
    // -PT15M.
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_from_int(static_cast<int>(offset));
    icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
    icalcomponent_add_component(ev, alarm);
  }
  icalcomponent_add_component(cal, ev);
  // The `_r` form returns a buffer the caller owns, so it is measured before being released.
  // Freeing `cal` then releases the event, alarms and properties attached to it.
  char* text = icalcomponent_as_ical_string_r(cal);
  const std::size_t size = std::strlen(text);
  icalmemory_free_buffer(text);
  icalcomponent_free(cal);
  return size;
}

template <typename F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Both arguments are rates, so a ratio above 1 means ours is faster: 20000 against 10000 per
// second prints 2.000.
void result(const char* what, double ours, double peer) {
  std::printf("RESULT %s ours=%.0f peer=%.0f ratio=%.3f unit=per_s\n", what, ours, peer, ours / peer);
}

}  // namespace

int main() {
  const auto events = generate_events();
  std::vector<std::string> texts;
  texts.reserve(events.size());
  // Both parsers are timed on these texts from our writer, so they read identical bytes.
  for (const auto& e : events) texts.push_back(to_ical_vevent_with_attachments(e));
  // Every text is read back as the records it was written from.
  std::size_t records = 0;
  for (const auto& t : texts) records += parse_calendar_resource(t).size();
  // Runs before any timing and compares the total number of records, not their fields. A mismatch
  // ends the run with status 1 and no RESULT line.
  if (records != kTexts) {
    std::fprintf(stderr, "read back %zu records of %zu\n", records, kTexts);
    return 1;
  }

  std::vector<double> parse_ours, parse_peer, write_ours, write_peer;
  // Gathers a result from every timed call and is printed at the end, which keeps the compiler
  // from dropping the work as unused.
  std::size_t sink = 0;
  // All four measurements are taken in each round, so a slow spell of the machine tends to touch
  // both sides rather than one.
  for (int round = 0; round < kRounds; ++round) {
    parse_ours.push_back(seconds_of([&] {
      for (const auto& t : texts) sink += parse_calendar_resource(t).size();
    }));
    parse_peer.push_back(seconds_of([&] {
      for (const auto& t : texts) sink += libical_walk(t);
    }));
    write_ours.push_back(seconds_of([&] {
      for (const auto& e : events) sink += to_ical_vevent_with_attachments(e).size();
    }));
    write_peer.push_back(seconds_of([&] {
      for (const auto& e : events) sink += libical_write(e);
    }));
  }
  std::printf("%zu texts, %zu bytes in all; medians of %d rounds: parse ours %.3f s, libical %.3f s; write ours %.3f "
              "s, libical %.3f s (sink %zu)\n",
              texts.size(), [&] { std::size_t n = 0; for (const auto& t : texts) n += t.size(); return n; }(), kRounds,
              median(parse_ours), median(parse_peer), median(write_ours), median(write_peer), sink);
  // Turns a median time for all the texts into items per second: 0.5 s for 10,000 gives 20000.
  result("parse_resources_per_s", kTexts / median(parse_ours), kTexts / median(parse_peer));
  result("write_vevent_per_s", kTexts / median(write_ours), kTexts / median(write_peer));
  return 0;
}

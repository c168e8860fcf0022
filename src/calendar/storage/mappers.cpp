#include "calendar/storage/mappers.h"

#include <cstdio>

#include "caldav/ical/alarms.h"
#include "calendar/conference.h"
#include "calendar/models_json.h"
#include "calendar/storage/row_reader.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

std::expected<models::Calendar, std::string> calendar_from_row(const db::Statement& row) {
  RowReader r(row);
  models::Calendar c;
  c.supports_google_meet = r.lenient_flag("supports_google_meet");
  c.id = r.text("id");
  c.account_id = r.text("account_id");
  c.name = r.text("name");
  c.color = r.text("color");
  c.ctag = r.opt_text("ctag");
  c.url = r.text("url");
  c.is_visible = r.flag("is_visible");
  c.is_sync = r.flag("is_sync");
  c.sync_token = r.opt_text("sync_token");
  c.calendar_type = r.text("calendar_type");
  c.access_level = r.text("access_level");
  c.timezone = r.opt_text("timezone");
  c.is_default = r.flag("is_default");
  c.is_shared = r.flag("is_shared");
  c.is_shared_owner = r.flag("is_shared_owner");
  c.owner_email = r.opt_text("owner_email");
  c.created_at = r.text("created_at");
  c.updated_at = r.text("updated_at");
  // The reads above hand back plain values even after a failure, so this check must follow the
  // last of them; a column read below it could fail unnoticed.
  if (r.failure()) return std::unexpected(*r.failure());
  return c;
}

std::expected<models::Event, std::string> event_from_row(const db::Statement& row) {
  RowReader r(row);
  models::Event e;
  // Attendees never fail the row here: a missing value is parsed as "[]", and text that does not
  // parse gives an empty list.
  e.attendees = models::attendees_from_json_text(r.lenient_text("attendees_json").value_or("[]")).value_or(
      std::vector<models::EventAttendee>{});
  const auto ical = r.lenient_text("ical_data");
  // Read ahead of the other plain columns because the alarm extraction below needs it to pick the
  // instance within the iCalendar text.
  e.recurrence_id = r.opt_text("recurrence_id");
  // The iCalendar text wins whenever it is present: if it yields no alarms, `alarms_json` is still
  // not consulted.
  if (ical)
    e.alarms = caldav::ical::extract_alarm_seconds(*ical, e.recurrence_id);
  else if (auto alarms_json = r.lenient_text("alarms_json"))
    e.alarms = models::parse_alarms_json(*alarms_json);
  e.conference = models::calendar_conference(r.lenient_text("conference_json"), r.lenient_text("conference_action"));
  e.id = r.text("id");
  e.calendar_id = r.text("calendar_id");
  e.account_id = r.text("account_id");
  e.uid = r.text("uid");
  e.etag = r.opt_text("etag");
  e.url = r.opt_text("url");
  e.summary = r.opt_text("summary");
  e.description = r.opt_text("description");
  e.location = r.opt_text("location");
  e.dtstart = r.text("dtstart");
  e.dtend = r.opt_text("dtend");
  e.all_day = r.flag("all_day");
  e.rrule = r.opt_text("rrule");
  e.status = r.text("status");
  e.duration = r.opt_text("duration");
  e.event_timezone = r.opt_text("event_timezone");
  e.event_end_timezone = r.opt_text("event_end_timezone");
  e.exdate = r.opt_text("exdate");
  e.rdate = r.opt_text("rdate");
  e.organizer = r.opt_text("organizer");
  e.organizer_cn = r.opt_text("organizer_cn");
  e.color = r.opt_text("color");
  e.transp = r.opt_text("transp");
  e.classification = r.opt_text("classification");
  e.sequence = static_cast<std::int32_t>(r.integer("sequence"));
  e.ni_author_email = r.opt_text("ni_author_email");
  e.ni_author_cn = r.opt_text("ni_author_cn");
  e.deleted = r.flag("deleted");
  e.dirty = r.flag("dirty");
  // Depends on `dirty` having been set just above. An absent `out_of_date` counts as not out of
  // date.
  e.push_status = caldav::row_push_status(e.dirty, r.lenient_text("push_status"), r.lenient_integer("push_refused_status"),
                                          r.lenient_integer("out_of_date").value_or(0) != 0);
  e.original_event_id = r.opt_text("original_event_id");
  e.created_at = r.text("created_at");
  e.updated_at = r.text("updated_at");
  if (r.failure()) return std::unexpected(*r.failure());
  return e;
}

std::expected<models::Todo, std::string> todo_from_row(const db::Statement& row) {
  RowReader r(row);
  models::Todo t;
  // Unlike an event's alarms, which are kept as seconds, these become absolute UTC texts, and
  // there is no JSON column to fall back on.
  if (const auto ical = r.lenient_text("ical_data"))
    for (const auto instant : caldav::ical::extract_todo_alarm_times_in(*ical)) t.alarms.push_back(format_utc_z(instant));
  t.id = r.text("id");
  t.calendar_id = r.text("calendar_id");
  t.account_id = r.text("account_id");
  t.uid = r.text("uid");
  t.etag = r.opt_text("etag");
  t.url = r.opt_text("url");
  t.summary = r.opt_text("summary");
  t.description = r.opt_text("description");
  t.due = r.opt_text("due");
  t.start_date = r.opt_text("start_date");
  t.location = r.opt_text("location");
  t.rrule = r.opt_text("rrule");
  t.exdate = r.opt_text("exdate");
  t.priority = r.integer("priority");
  t.status = r.text("status");
  t.completed = r.opt_text("completed");
  t.deleted = r.flag("deleted");
  t.dirty = r.flag("dirty");
  t.push_status = caldav::row_push_status(t.dirty, r.lenient_text("push_status"), r.lenient_integer("push_refused_status"),
                                          r.lenient_integer("out_of_date").value_or(0) != 0);
  t.created_at = r.text("created_at");
  t.updated_at = r.text("updated_at");
  if (r.failure()) return std::unexpected(*r.failure());
  return t;
}

std::expected<tz::Instant, std::string> parse_utc_ts(std::string_view text) {
  auto parsed = config::rfc3339::parse(text);
  if (!parsed) return std::unexpected("alarm 시각 파싱 실패 '" + std::string(text) + "': not an RFC 3339 date-time");
  // Flooring moves a fraction to the earlier second on both sides of 1970: half a second before
  // the epoch becomes 23:59:59, where truncation would give 00:00:00 of the next day.
  return std::chrono::floor<std::chrono::seconds>(*parsed);
}

std::string format_utc_z(tz::Instant instant) {
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative before 1970. One second before the epoch gives the
  // day 1969-12-31 and 23:59:59, not 1970-01-01 and minus one second.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  const int y = static_cast<int>(date.year());
  // The fixed layout has room for four year digits: 10000 would be written as "0000", and a
  // negative year would wrap when cast to unsigned.
  if (y >= 0 && y <= 9999) {
    // Written by hand: expansion formats every occurrence, and snprintf was a good part of its cost.
    std::string out(20, '0');
    // Fills the field from its last digit leftwards, padding with zeros: `put(5, 3, 2)` sets
    // position 6 to '3' and position 5 to '0'. Digits beyond `width` are dropped.
    auto put = [&out](std::size_t at, unsigned value, std::size_t width) {
      for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(y), 4);
    out[4] = '-';
    put(5, static_cast<unsigned>(date.month()), 2);
    out[7] = '-';
    put(8, static_cast<unsigned>(date.day()), 2);
    out[10] = 'T';
    put(11, static_cast<unsigned>(time.hours().count()), 2);
    out[13] = ':';
    put(14, static_cast<unsigned>(time.minutes().count()), 2);
    out[16] = ':';
    put(17, static_cast<unsigned>(time.seconds().count()), 2);
    out[19] = 'Z';
    return out;
  }
  // Years outside 0 to 9999 come here, where `%04d` is a minimum width: 12345 keeps its five
  // digits and -5 becomes "-005". Such texts need not be 20 characters long.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buffer;
}

}  // namespace brimlet::calendar::storage

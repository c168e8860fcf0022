#pragma once
// Google events as local event rows, and the comparisons of Google's times with the row's: pure functions, no
// database and no network. Zones resolve only through the store's resolve_tz; a name it does not know counts as
// no zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/models.h"
#include "calendar/tz/zone.h"
#include "gmail/calendar/models.h"
#include "gmail/error.h"

namespace brimlet::gmail::calendar::map {

// Seconds relative to the start (negative before it) and the method.
using ReminderOverride = brimlet::calendar::models::ReminderOverride;

struct MappedEvent {
  std::optional<std::string> conference_json;
  std::string uid;
  std::optional<std::string> etag;
  std::string google_id;
  std::optional<std::string> summary, description, location;
  std::string dtstart;
  std::optional<std::string> dtend, rrule;
  std::string status;
  std::optional<std::string> event_timezone, event_end_timezone, exdate, rdate, organizer, organizer_cn;
  std::string attendees_json;
  std::optional<std::vector<ReminderOverride>> reminders;
  std::optional<std::string> color, transp, classification, recurrence_id, recurrence_id_timezone;
  bool all_day = false, is_exception = false, cancelled = false;
};

struct MappedTime {
  std::string text;
  bool all_day = false;
  std::optional<std::string> zone;
  friend bool operator==(const MappedTime&, const MappedTime&) = default;
};

// Time texts of the row: "%Y-%m-%dT%H:%M:%SZ" and the wall time "%Y-%m-%dT%H:%M:%S".
std::string utc_text(brimlet::calendar::tz::Instant instant);
std::string wall_text(brimlet::calendar::tz::Wall wall);
// The zone of a name, through the store's resolver.
std::optional<brimlet::calendar::tz::Zone> zone_named(const std::optional<std::string>& name);

std::optional<MappedTime> map_datetime(const models::GDateTime& value);
std::optional<MappedEvent> map_event(const models::GEvent& event);
// The guests of the event as attendee records; those without an address are dropped.
std::vector<brimlet::calendar::models::EventAttendee> event_attendees(const models::GEvent& event);

struct OrganizerParts {
  std::optional<std::string> organizer, organizer_cn;
};
OrganizerParts organizer_parts(const std::optional<models::GPerson>& organizer);
std::optional<std::string> transparency_to_transp(const std::optional<std::string>& transparency);
std::optional<std::string> conference_json(const models::GEvent& event);
// The palette colour of a Google event colour id, and back.
std::optional<std::string> palette_colour(std::string_view color_id);
std::optional<std::string> palette_color_id(std::string_view colour);

bool is_self_organized(const std::optional<std::string>& organizer, std::size_t attendee_count,
                       std::string_view account_email, std::string_view calendar_identity);

std::optional<brimlet::calendar::tz::Instant> rid_to_instant(std::string_view text, const std::optional<std::string>& zone);
std::optional<std::string> rid_in_series_frame(std::string_view text, const std::optional<std::string>& zone,
                                               const std::optional<std::string>& series_zone, bool utc_fallback);
bool instance_matches_recurrence_id(const std::optional<models::GDateTime>& original_start,
                                    std::string_view recurrence_id, const std::optional<std::string>& series_zone);

// The body of an event row as Google takes it.
struct EventBodyInput {
  std::string dtstart;
  std::optional<std::string> summary, description, location, dtend, event_timezone, event_end_timezone, rrule, exdate,
      rdate, attendees_json;
  std::optional<std::vector<ReminderOverride>> reminders;  // none: the calendar's defaults
  std::optional<std::string> color, transp, classification;
  bool all_day = false;
};

// Compact JSON texts of the bodies: the full one, and the master's patch (which always states its recurrence).
std::string build_event_body(const EventBodyInput& input);
std::string build_master_event_body(const EventBodyInput& input);
// A start or end object; a wall time in a skipped hour is moved an hour later, a repeated one takes the earlier.
std::string datetime_to_gjson_with_label(std::string_view value, bool all_day, const std::optional<std::string>& zone,
                                         const std::optional<std::string>& label);
std::vector<std::string> build_recurrence_props(std::string_view name, std::string_view values,
                                                const std::optional<std::string>& zone, bool all_day);
std::string build_recurrence_prop(std::string_view name, std::string_view values,
                                  const std::optional<std::string>& zone, bool all_day);
struct Rgb {
  int red = 0, green = 0, blue = 0;
};
std::optional<Rgb> parse_hex_rgb(std::string_view colour);
std::optional<std::string> partstat_to_response_status(const std::optional<std::string>& partstat);
// Equal keys: the same moment.
std::string instant_key(std::string_view value, bool all_day, const std::optional<std::string>& zone);
// Only "reminders", "colorId" and "transparency": what a guest may change on someone else's event.
std::string attendee_copy_patch_body(std::string_view body);
bool is_forbidden_for_non_organizer(const GmailError& error);

}  // namespace brimlet::gmail::calendar::map

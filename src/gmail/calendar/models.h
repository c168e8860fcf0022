#pragma once
// The records of Google Calendar answers: an event, a page of events, a page of the calendar list. Only read;
// every body sent is built member by member elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::gmail::calendar::models {

struct GDateTime {
  std::optional<std::string> date, date_time, time_zone;
};

struct GPerson {
  std::optional<std::string> email, display_name;
};

struct GAttendee {
  std::optional<std::string> email, display_name, response_status;
  bool organizer = false, optional = false, resource = false;
  std::optional<std::int64_t> additional_guests;
  std::optional<std::string> comment, id;
  std::optional<bool> self;
};

struct GReminderOverride {
  std::int64_t minutes = 0;
  std::optional<std::string> method;
};

struct GReminders {
  bool use_default = false;
  std::vector<GReminderOverride> overrides;
};

struct GEvent {
  std::optional<std::string> conference_data;  // the member's compact JSON text, kept unparsed
  std::optional<std::string> hangout_link;
  std::string id;
  std::optional<std::string> etag, status, summary, description, location;
  std::optional<GDateTime> start, end;
  std::vector<std::string> recurrence;
  std::optional<std::string> recurring_event_id;
  std::optional<GDateTime> original_start_time;
  std::optional<GPerson> organizer;
  std::vector<GAttendee> attendees;
  std::optional<GReminders> reminders;
  std::optional<std::string> color_id, visibility, transparency;
};

struct GEventList {
  std::vector<GEvent> items;
  std::optional<std::string> next_page_token, next_sync_token;
};

struct CalendarListEntry {
  std::string id;
  std::optional<std::string> summary, summary_override, background_color, time_zone, access_role;
  bool primary = false, deleted = false;
  std::optional<std::string> conference_properties;  // compact JSON text
};

struct CalendarListResponse {
  std::vector<CalendarListEntry> items;
  std::optional<std::string> next_page_token;
};

}  // namespace brimlet::gmail::calendar::models

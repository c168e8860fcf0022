/*
 * Plain values that own their data and compare by content: each record's defaulted `==` goes
 * through its members in turn, so a member added later joins the comparison by itself. Optional
 * members keep "not set" apart from an empty text, and the JSON writers carry that on as null (or,
 * for three attendee members, as a missing key) against "". The two predicates at the end take a
 * folder's type and access level as plain strings.
 */
#pragma once
// The calendar records every calendar feature reads: a folder (`Calendar`), an event row, master or exception
// (`Event`), a todo (`Todo`) and an event's attendee. Their JSON forms are in calendar/models_json.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/row_push_status.h"

namespace brimlet::calendar::models {

// A folder made without values starts visible and synced, and neither default nor shared.
struct Calendar {
  bool supports_google_meet = false;
  std::string id, account_id, name;
  std::string color;
  std::optional<std::string> ctag;
  std::string url;
  bool is_visible = true, is_sync = true;
  std::optional<std::string> sync_token;
  std::string calendar_type, access_level;
  std::optional<std::string> timezone;
  bool is_default = false, is_shared = false, is_shared_owner = false;
  std::optional<std::string> owner_email;
  std::string created_at, updated_at;
  friend bool operator==(const Calendar&, const Calendar&) = default;
};

// attendees_from_json_text accepts an attendee only with an `email`; the rest may be unset. `rsvp`
// has three states: unset, written as null, is not the same as false.
struct EventAttendee {
  std::string email;
  std::optional<std::string> cn, role, partstat, cutype;
  std::optional<bool> rsvp;
  std::optional<std::int64_t> additional_guests;
  std::optional<std::string> comment, provider_id;
  friend bool operator==(const EventAttendee&, const EventAttendee&) = default;
};

// A default-made value already names its provider, while `status` stays empty until it is set.
struct EventConference {
  std::string provider = "google_meet";
  std::optional<std::string> video_url;
  std::string status;
  friend bool operator==(const EventConference&, const EventConference&) = default;
};

struct ReminderOverride {
  std::int64_t seconds = 0;
  std::string method;
  friend bool operator==(const ReminderOverride&, const ReminderOverride&) = default;
};

// Equality also depends on the order of `attendees` and `alarms`, since vectors compare element by
// element. No attendees is an empty vector, written as [] and not as null.
struct Event {
  std::optional<EventConference> conference;
  std::string id, calendar_id, account_id, uid;
  std::optional<std::string> etag, url, summary, description, location;
  std::string dtstart;
  std::optional<std::string> dtend;
  bool all_day = false;
  std::optional<std::string> rrule;
  std::string status;
  std::optional<std::string> duration, event_timezone, event_end_timezone, exdate, rdate, organizer, organizer_cn,
      color, transp, classification;
  std::int32_t sequence = 0;
  std::vector<EventAttendee> attendees;
  std::vector<std::int64_t> alarms;
  std::optional<std::string> ni_author_email, ni_author_cn;
  bool deleted = false, dirty = false;
  caldav::RowPushStatus push_status;
  std::optional<std::string> recurrence_id, original_event_id;
  std::string created_at, updated_at;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Todo {
  std::string id, calendar_id, account_id, uid;
  std::optional<std::string> etag, url, summary, description, due, start_date, location, rrule, exdate;
  std::int64_t priority = 0;
  std::string status;
  std::optional<std::string> completed;
  std::vector<std::string> alarms;  // RFC 3339 UTC instants, "YYYY-MM-DDTHH:MM:SSZ"
  bool deleted = false, dirty = false;
  caldav::RowPushStatus push_status;
  std::string created_at, updated_at;
  friend bool operator==(const Todo&, const Todo&) = default;
};

enum class ComponentKind { event, todo };

// Whether a folder of this type may hold the kind ("event": event, mixed, subscription; "todo": todo, mixed).
bool supports_component(ComponentKind kind, std::string_view calendar_type);
// "read", "readonly" and "read-only", exactly.
bool is_read_only_access_level(std::string_view access_level);

}  // namespace brimlet::calendar::models

#pragma once
// The request records of the calendar, todo and folder commands, read from their "request" argument. Decoding
// throws nlohmann's type_error, which the command framework reports as its argument error before a body runs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/models.h"

namespace brimlet::calendar::requests {

// A field that tells "not given" (outer none) from "given as none" (inner none).
template <typename T>
using ThreeState = std::optional<std::optional<T>>;

// Decoded by one shared function, so a field added here must be read there to reach all four
// derived requests.
struct EventFields {
  std::optional<bool> use_google_meet;
  std::string summary, dtstart;
  std::optional<std::string> dtend;
  bool all_day = false;
  std::optional<std::string> location, description, duration, event_timezone, color, transp, classification;
  std::optional<std::int32_t> sequence;
  // None when absent or null; an empty list is a separate value and survives decoding.
  std::optional<std::vector<std::int64_t>> alarms;
};

struct CreateEventRequest : EventFields {
  std::string calendar_id;
  std::optional<std::string> event_end_timezone, rrule, exdate;
  std::vector<models::EventAttendee> attendees;
};
// Unlike creation, the end zone and the rule are ThreeState here: an absent rrule is outer none, a
// null one is inner none, and "FREQ=DAILY" is a value.
struct UpdateEventRequest : EventFields {
  std::string event_id;
  ThreeState<std::string> event_end_timezone, rrule;
  std::optional<std::string> exdate;
  std::vector<models::EventAttendee> attendees;
};
// Carries no rule, exdate or attendees of its own, so such keys in the argument are ignored.
struct SplitRecurringEventRequest : EventFields {
  std::string event_id, split_at;
};
struct UpdateEventExceptionRequest : EventFields {
  std::string event_id, recurrence_id;
  std::optional<std::string> recurrence_id_tzid;
  // Optional here, though required when creating or updating an event: none means the key was
  // absent or null, which differs from an empty list.
  std::optional<std::vector<models::EventAttendee>> attendees;
};
// Decoded by position, so reordering members here or in the similar small records would silently
// swap strings of the same type.
struct TruncateRecurringEventFutureRequest {
  std::string event_id, split_at;
};
struct DeleteEventOccurrenceRequest {
  std::string event_id, recurrence_id;
  std::optional<std::string> recurrence_id_tzid;
};
struct MoveEventRequest {
  std::string event_id, target_calendar_id;
};
struct ListEventsRequest {
  std::string account_id, start, end;
};

struct CreateTodoRequest {
  std::string calendar_id, summary;
  std::optional<std::string> due, start_date, location, rrule, exdate;
  // The default holds only for records built in code; decoding refuses a request without a
  // priority.
  std::int64_t priority = 0;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> alarms;
};
struct UpdateTodoRequest {
  std::string todo_id, summary;
  std::optional<std::string> due, start_date, location, rrule, exdate;
  std::int64_t priority = 0;
  std::optional<std::string> description, status, completed;
  std::optional<std::vector<std::string>> alarms;
};
struct MoveTodoRequest {
  std::string todo_id, target_calendar_id;
};

struct CreateCalendarRequest {
  std::string name, color;
  // Decoding requires this key too, so the default is not a fallback for requests.
  models::ComponentKind component_kind = models::ComponentKind::event;
};
struct UpdateCalendarRequest {
  std::string id;
  std::optional<std::string> name, color;
};

// Sent as the words "this" and "all"; other words are refused.
enum class PartstatScope { this_occurrence, all };
struct UpdateAttendeePartstatRequest {
  std::string account_id, event_id;
  std::optional<std::string> occurrence_recurrence_id;
  PartstatScope scope = PartstatScope::all;
  // This starting value is overwritten in decoding, where partstat is required and must be a known
  // word.
  caldav::ical::PartstatValue partstat = caldav::ical::PartstatValue::ACCEPTED;
  std::optional<std::string> comment;
};
struct FetchFreeBusyRequestDto {
  std::string account_id;
  std::vector<std::string> emails;
  std::string range_start, range_end;
};

// These must stay in the namespace of the records, where nlohmann looks them up by argument.
void from_json(const nlohmann::json& in, CreateEventRequest& out);
void from_json(const nlohmann::json& in, UpdateEventRequest& out);
void from_json(const nlohmann::json& in, SplitRecurringEventRequest& out);
void from_json(const nlohmann::json& in, UpdateEventExceptionRequest& out);
void from_json(const nlohmann::json& in, TruncateRecurringEventFutureRequest& out);
void from_json(const nlohmann::json& in, DeleteEventOccurrenceRequest& out);
void from_json(const nlohmann::json& in, MoveEventRequest& out);
void from_json(const nlohmann::json& in, ListEventsRequest& out);
void from_json(const nlohmann::json& in, CreateTodoRequest& out);
void from_json(const nlohmann::json& in, UpdateTodoRequest& out);
void from_json(const nlohmann::json& in, MoveTodoRequest& out);
void from_json(const nlohmann::json& in, CreateCalendarRequest& out);
void from_json(const nlohmann::json& in, UpdateCalendarRequest& out);
void from_json(const nlohmann::json& in, UpdateAttendeePartstatRequest& out);
void from_json(const nlohmann::json& in, FetchFreeBusyRequestDto& out);

}  // namespace brimlet::calendar::requests

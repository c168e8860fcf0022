/*
 * Decodes the JSON argument of each calendar command into its typed record. Small readers fetch
 * one field each and differ in how they treat an absent key, a null and a wrong type; the
 * from_json overloads combine them, with event_fields covering what four event requests share. A
 * bad field ends decoding through refuse, which throws. Checks concern shape: dates, rules and ids
 * pass as plain text, and unknown keys are ignored.
 */
#include "calendar/requests.h"

#include <nlohmann/json.hpp>

#include "caldav/ical/partstat.h"
#include "calendar/models_json.h"
#include "mail/storage/json_fields.h"

namespace brimlet::calendar::requests {
namespace {

using nlohmann::json;
using mail::json_fields::refuse;
using mail::json_fields::require_object;

// Null pointer for an absent key; a key given as JSON null yields a pointer to that null, which is
// how callers tell the two apart. The pointer refers into `in` and is good only while that lives.
const json* find(const json& in, std::string_view key) {
  auto it = in.find(key);
  return it == in.end() ? nullptr : &*it;
}

// Required: absent, null and non-string values are refused, while an empty string passes. The code
// after refuse relies on it not returning, since v is dereferenced next.
std::string text(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr) refuse("missing field `" + std::string(key) + "`");
  if (!v->is_string()) refuse("invalid type for `" + std::string(key) + "`: expected a string");
  return v->get<std::string>();
}

// Absent and null both become none; a value of another type is still refused rather than dropped.
std::optional<std::string> opt_text(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) refuse("invalid type for `" + std::string(key) + "`: expected a string");
  return v->get<std::string>();
}

// Keeps absent and null apart. No key gives outer none, null gives an outer value holding none,
// and "x" gives "x" in both layers. The inner type is spelled out in the returns because a bare
// nullopt would mean the outer none.
ThreeState<std::string> three_state(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) refuse("invalid type for `" + std::string(key) + "`: expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

// Required, and strictly a JSON boolean: 0, 1 and "true" are refused.
bool flag(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr) refuse("missing field `" + std::string(key) + "`");
  if (!v->is_boolean()) refuse("invalid type for `" + std::string(key) + "`: expected a boolean");
  return v->get<bool>();
}

std::optional<bool> opt_flag(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) refuse("invalid type for `" + std::string(key) + "`: expected a boolean");
  return v->get<bool>();
}

// A JSON integer within [low, high]; anything else (a fraction, a string, out of range) is refused.
std::int64_t integer_value(const json& v, std::string_view key, std::int64_t low, std::int64_t high) {
  // Goes by how the number is stored, so 3.0 is refused although its value is whole.
  if (!v.is_number_integer()) refuse("invalid type for `" + std::string(key) + "`: expected an integer");
  // Large positive numbers are compared while still unsigned; converted first, 9223372036854775808
  // would turn negative and pass as a valid value. The low bound needs no test here because each
  // caller passes a negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(high)) refuse("`" + std::string(key) + "` is out of range");
    return static_cast<std::int64_t>(u);
  }
  const auto s = v.get<std::int64_t>();
  if (s < low || s > high) refuse("`" + std::string(key) + "` is out of range");
  return s;
}

std::int64_t integer(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr) refuse("missing field `" + std::string(key) + "`");
  return integer_value(*v, key, INT64_MIN, INT64_MAX);
}

// The range check comes before the cast, so 2147483648 is refused instead of wrapping to a
// negative number.
std::optional<std::int32_t> opt_int32(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return static_cast<std::int32_t>(integer_value(*v, key, INT32_MIN, INT32_MAX));
}

// An empty array stays an empty list, distinct from none for absent or null. One bad item refuses
// the whole list.
std::optional<std::vector<std::int64_t>> opt_int_list(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) refuse("invalid type for `" + std::string(key) + "`: expected an array");
  std::vector<std::int64_t> out;
  for (const auto& item : *v) out.push_back(integer_value(item, key, INT64_MIN, INT64_MAX));
  return out;
}

// Takes the value itself, not the parent object, so it serves both the optional lists and the
// required emails.
std::vector<std::string> text_list(const json& v, std::string_view key) {
  if (!v.is_array()) refuse("invalid type for `" + std::string(key) + "`: expected an array");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) refuse("invalid type in `" + std::string(key) + "`: expected strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> opt_text_list(const json& in, std::string_view key) {
  const json* v = find(in, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text_list(*v, key);
}

// Goes back through JSON text to reuse the models' own attendee reader, so the field rules live in
// one place. Its failure is reported as one general message, without naming the attendee at fault.
std::vector<models::EventAttendee> attendee_list(const json& v) {
  auto read = models::attendees_from_json_text(v.dump());
  if (!read) refuse("invalid `attendees`: each attendee needs an `email` string and well-typed fields");
  return *read;
}

// The key must be present, unlike in an exception request, where attendees may be left out.
std::vector<models::EventAttendee> attendees(const json& in) {
  const json* v = find(in, "attendees");
  if (v == nullptr) refuse("missing field `attendees`");
  return attendee_list(*v);
}

// Fills the shared base part of a request; the caller reads its own fields before or after. Only
// summary, dtstart and all_day are required. Whether dtend and duration agree is not checked here.
void event_fields(const json& in, EventFields& f) {
  f.use_google_meet = opt_flag(in, "use_google_meet");
  f.summary = text(in, "summary");
  f.dtstart = text(in, "dtstart");
  f.dtend = opt_text(in, "dtend");
  f.all_day = flag(in, "all_day");
  f.location = opt_text(in, "location");
  f.description = opt_text(in, "description");
  f.duration = opt_text(in, "duration");
  f.event_timezone = opt_text(in, "event_timezone");
  f.color = opt_text(in, "color");
  f.transp = opt_text(in, "transp");
  f.classification = opt_text(in, "classification");
  f.sequence = opt_int32(in, "sequence");
  f.alarms = opt_int_list(in, "alarms");
}

}  // namespace

// Decodes into a local record and moves it to out at the end, so a refusal midway leaves out
// untouched. The other overloads keep to this too, those with a braced list by building the whole
// value before assigning it.
void from_json(const json& in, CreateEventRequest& out) {
  require_object(in, "request");
  CreateEventRequest r;
  r.calendar_id = text(in, "calendar_id");
  event_fields(in, r);
  r.event_end_timezone = opt_text(in, "event_end_timezone");
  r.rrule = opt_text(in, "rrule");
  r.exdate = opt_text(in, "exdate");
  r.attendees = attendees(in);
  out = std::move(r);
}

void from_json(const json& in, UpdateEventRequest& out) {
  require_object(in, "request");
  UpdateEventRequest r;
  r.event_id = text(in, "event_id");
  event_fields(in, r);
  // For these two an update can say "not given" or "given as null"; exdate below is an ordinary
  // optional, where both read as none.
  r.event_end_timezone = three_state(in, "event_end_timezone");
  r.rrule = three_state(in, "rrule");
  r.exdate = opt_text(in, "exdate");
  r.attendees = attendees(in);
  out = std::move(r);
}

void from_json(const json& in, SplitRecurringEventRequest& out) {
  require_object(in, "request");
  SplitRecurringEventRequest r;
  r.event_id = text(in, "event_id");
  r.split_at = text(in, "split_at");
  event_fields(in, r);
  out = std::move(r);
}

void from_json(const json& in, UpdateEventExceptionRequest& out) {
  require_object(in, "request");
  UpdateEventExceptionRequest r;
  r.event_id = text(in, "event_id");
  r.recurrence_id = text(in, "recurrence_id");
  r.recurrence_id_tzid = opt_text(in, "recurrence_id_tzid");
  event_fields(in, r);
  // Absent or null leaves attendees at none, while a list that is given, even an empty one, sets
  // it.
  if (const json* v = find(in, "attendees"); v != nullptr && !v->is_null()) r.attendees = attendee_list(*v);
  out = std::move(r);
}

void from_json(const json& in, TruncateRecurringEventFutureRequest& out) {
  require_object(in, "request");
  // Filled by position: the readers must follow the order of the record's members, as swapped
  // strings would still compile. Braces also fix the evaluation left to right, so the first bad
  // field is the one reported.
  out = {text(in, "event_id"), text(in, "split_at")};
}

void from_json(const json& in, DeleteEventOccurrenceRequest& out) {
  require_object(in, "request");
  out = {text(in, "event_id"), text(in, "recurrence_id"), opt_text(in, "recurrence_id_tzid")};
}

void from_json(const json& in, MoveEventRequest& out) {
  require_object(in, "request");
  out = {text(in, "event_id"), text(in, "target_calendar_id")};
}

void from_json(const json& in, ListEventsRequest& out) {
  require_object(in, "request");
  out = {text(in, "account_id"), text(in, "start"), text(in, "end")};
}

void from_json(const json& in, CreateTodoRequest& out) {
  require_object(in, "request");
  CreateTodoRequest r;
  r.calendar_id = text(in, "calendar_id");
  r.summary = text(in, "summary");
  r.due = opt_text(in, "due");
  r.start_date = opt_text(in, "start_date");
  r.location = opt_text(in, "location");
  r.rrule = opt_text(in, "rrule");
  r.exdate = opt_text(in, "exdate");
  // Required, although the record has a default of 0. Any 64-bit integer passes; no narrower range
  // is applied.
  r.priority = integer(in, "priority");
  r.description = opt_text(in, "description");
  r.alarms = opt_text_list(in, "alarms");
  out = std::move(r);
}

void from_json(const json& in, UpdateTodoRequest& out) {
  require_object(in, "request");
  UpdateTodoRequest r;
  r.todo_id = text(in, "todo_id");
  r.summary = text(in, "summary");
  r.due = opt_text(in, "due");
  r.start_date = opt_text(in, "start_date");
  r.location = opt_text(in, "location");
  r.rrule = opt_text(in, "rrule");
  r.exdate = opt_text(in, "exdate");
  r.priority = integer(in, "priority");
  r.description = opt_text(in, "description");
  r.status = opt_text(in, "status");
  r.completed = opt_text(in, "completed");
  r.alarms = opt_text_list(in, "alarms");
  out = std::move(r);
}

void from_json(const json& in, MoveTodoRequest& out) {
  require_object(in, "request");
  out = {text(in, "todo_id"), text(in, "target_calendar_id")};
}

void from_json(const json& in, CreateCalendarRequest& out) {
  require_object(in, "request");
  CreateCalendarRequest r;
  r.name = text(in, "name");
  r.color = text(in, "color");
  // Matched exactly, case included: "Event" is refused. The test comes before the move, so an
  // unknown kind changes nothing in out.
  const std::string kind = text(in, "component_kind");
  if (kind == "event")
    r.component_kind = models::ComponentKind::event;
  else if (kind == "todo")
    r.component_kind = models::ComponentKind::todo;
  else
    refuse("unknown variant `" + kind + "`, expected `event` or `todo`");
  out = std::move(r);
}

// Only id is required; a name or color that is absent or null arrives as none.
void from_json(const json& in, UpdateCalendarRequest& out) {
  require_object(in, "request");
  out = {text(in, "id"), opt_text(in, "name"), opt_text(in, "color")};
}

void from_json(const json& in, UpdateAttendeePartstatRequest& out) {
  require_object(in, "request");
  UpdateAttendeePartstatRequest r;
  r.account_id = text(in, "account_id");
  r.event_id = text(in, "event_id");
  r.occurrence_recurrence_id = opt_text(in, "occurrence_recurrence_id");
  // Required and limited to two words, so the default scope in the record is not used as a
  // fallback for a missing key.
  const std::string scope = text(in, "scope");
  if (scope == "this")
    r.scope = PartstatScope::this_occurrence;
  else if (scope == "all")
    r.scope = PartstatScope::all;
  else
    refuse("unknown variant `" + scope + "`, expected `this` or `all`");
  // The word list belongs to the iCalendar code; its own error text is passed on in the refusal.
  auto partstat = caldav::ical::partstat_from_word(text(in, "partstat"));
  if (!partstat) refuse(partstat.error());
  r.partstat = *partstat;
  r.comment = opt_text(in, "comment");
  out = std::move(r);
}

void from_json(const json& in, FetchFreeBusyRequestDto& out) {
  require_object(in, "request");
  FetchFreeBusyRequestDto r;
  r.account_id = text(in, "account_id");
  // Looked up by hand because text_list does not handle an absent key. A null is refused as not an
  // array, and an empty array is accepted.
  const json* emails = find(in, "emails");
  if (emails == nullptr) refuse("missing field `emails`");
  r.emails = text_list(*emails, "emails");
  r.range_start = text(in, "range_start");
  r.range_end = text(in, "range_end");
  out = std::move(r);
}

}  // namespace brimlet::calendar::requests

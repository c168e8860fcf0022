/*
 * Turns the calendar records into ordered JSON and reads an attendee array back from text. The
 * writers use optional_value for members that may be unset, and the event writer nests the
 * conference and attendee writers. Reading is all or nothing: attendees_from_json_text takes the
 * parsed array element by element, passes the optional members through read_optional and gives up
 * at the first one that does not fit. A member the attendee writer leaves out and one it writes as
 * null both read back as unset.
 */
#include "calendar/models_json.h"

#include "json_input/json_input.h"

namespace brimlet::calendar::models {
namespace {

// An unset value becomes null, so its key stays in the object; a value that is set but empty stays
// "".
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (value) return nlohmann::ordered_json(*value);
  return nullptr;
}

// Reads one optional member: absent or null give none; another type makes the element unreadable.
template <typename T>
bool read_optional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  // `out` is left untouched here; it ends up unset because the caller passes members of a newly
  // made EventAttendee.
  if (it == object.end() || it->is_null()) return true;
  // The branch is picked by type at compile time. Texts and flags must have exactly their JSON
  // type, so a quoted "true" does not pass as a flag; every other type is read as an integer.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    const auto read = json_input::signed_64(*it);
    if (!read) return false;
    out = *read;
  }
  return true;
}

}  // namespace

// The comparison is case-sensitive, and a type that is not listed holds neither kind.
bool supports_component(ComponentKind kind, std::string_view calendar_type) {
  if (kind == ComponentKind::event)
    return calendar_type == "event" || calendar_type == "mixed" || calendar_type == "subscription";
  return calendar_type == "todo" || calendar_type == "mixed";
}

// An empty text or another case, such as "Read", gives false, so such a folder does not count as
// read-only.
bool is_read_only_access_level(std::string_view access_level) {
  return access_level == "read" || access_level == "readonly" || access_level == "read-only";
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the
// order of the output. Every key is written, with null for unset members.
nlohmann::ordered_json to_json(const Calendar& c) {
  nlohmann::ordered_json out;
  out["supports_google_meet"] = c.supports_google_meet;
  out["id"] = c.id;
  out["account_id"] = c.account_id;
  out["name"] = c.name;
  out["color"] = c.color;
  out["ctag"] = optional_value(c.ctag);
  out["url"] = c.url;
  out["is_visible"] = c.is_visible;
  out["is_sync"] = c.is_sync;
  out["sync_token"] = optional_value(c.sync_token);
  out["calendar_type"] = c.calendar_type;
  out["access_level"] = c.access_level;
  out["timezone"] = optional_value(c.timezone);
  out["is_default"] = c.is_default;
  out["is_shared"] = c.is_shared;
  out["is_shared_owner"] = c.is_shared_owner;
  out["owner_email"] = optional_value(c.owner_email);
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  return out;
}

// The first six keys are always there; an attendee with only an email gets null for the other five
// of them.
nlohmann::ordered_json to_json(const EventAttendee& a) {
  nlohmann::ordered_json out;
  out["email"] = a.email;
  out["cn"] = optional_value(a.cn);
  out["role"] = optional_value(a.role);
  out["partstat"] = optional_value(a.partstat);
  out["cutype"] = optional_value(a.cutype);
  out["rsvp"] = optional_value(a.rsvp);
  // These three are left out when unset instead of written as null, so a reader of this JSON must
  // expect the keys to be missing.
  if (a.additional_guests) out["additional_guests"] = *a.additional_guests;
  if (a.comment) out["comment"] = *a.comment;
  if (a.provider_id) out["provider_id"] = *a.provider_id;
  return out;
}

// Starting from array() makes an empty list come out as []; a default-made JSON value would be
// null. Written compactly, that is the very text attendees_from_json_text takes its short way on.
nlohmann::ordered_json attendees_to_json_array(const std::vector<EventAttendee>& attendees) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : attendees) out.push_back(to_json(a));
  return out;
}

nlohmann::ordered_json to_json(const EventConference& c) {
  nlohmann::ordered_json out;
  out["provider"] = c.provider;
  out["video_url"] = optional_value(c.video_url);
  out["status"] = c.status;
  return out;
}

nlohmann::ordered_json to_json(const ReminderOverride& r) {
  nlohmann::ordered_json out;
  out["seconds"] = r.seconds;
  out["method"] = r.method;
  return out;
}

nlohmann::ordered_json to_json(const Event& e) {
  nlohmann::ordered_json out;
  // Both arms must be of one type, hence the null wrapped in ordered_json.
  out["conference"] = e.conference ? to_json(*e.conference) : nlohmann::ordered_json(nullptr);
  out["id"] = e.id;
  out["calendar_id"] = e.calendar_id;
  out["account_id"] = e.account_id;
  out["uid"] = e.uid;
  out["etag"] = optional_value(e.etag);
  out["url"] = optional_value(e.url);
  out["summary"] = optional_value(e.summary);
  out["description"] = optional_value(e.description);
  out["location"] = optional_value(e.location);
  out["dtstart"] = e.dtstart;
  out["dtend"] = optional_value(e.dtend);
  out["all_day"] = e.all_day;
  out["rrule"] = optional_value(e.rrule);
  out["status"] = e.status;
  out["duration"] = optional_value(e.duration);
  out["event_timezone"] = optional_value(e.event_timezone);
  out["event_end_timezone"] = optional_value(e.event_end_timezone);
  out["exdate"] = optional_value(e.exdate);
  out["rdate"] = optional_value(e.rdate);
  out["organizer"] = optional_value(e.organizer);
  out["organizer_cn"] = optional_value(e.organizer_cn);
  out["color"] = optional_value(e.color);
  out["transp"] = optional_value(e.transp);
  out["classification"] = optional_value(e.classification);
  out["sequence"] = e.sequence;
  out["attendees"] = attendees_to_json_array(e.attendees);
  // The vector converts to a JSON array of integers, and to [] when it is empty.
  out["alarms"] = e.alarms;
  out["ni_author_email"] = optional_value(e.ni_author_email);
  out["ni_author_cn"] = optional_value(e.ni_author_cn);
  out["deleted"] = e.deleted;
  out["dirty"] = e.dirty;
  out["push_status"] = caldav::to_json(e.push_status);
  out["recurrence_id"] = optional_value(e.recurrence_id);
  out["original_event_id"] = optional_value(e.original_event_id);
  out["created_at"] = e.created_at;
  out["updated_at"] = e.updated_at;
  return out;
}

// Follows the event's pattern of null for unset members, but `alarms` becomes an array of texts
// here, not of integers.
nlohmann::ordered_json to_json(const Todo& t) {
  nlohmann::ordered_json out;
  out["id"] = t.id;
  out["calendar_id"] = t.calendar_id;
  out["account_id"] = t.account_id;
  out["uid"] = t.uid;
  out["etag"] = optional_value(t.etag);
  out["url"] = optional_value(t.url);
  out["summary"] = optional_value(t.summary);
  out["description"] = optional_value(t.description);
  out["due"] = optional_value(t.due);
  out["start_date"] = optional_value(t.start_date);
  out["location"] = optional_value(t.location);
  out["rrule"] = optional_value(t.rrule);
  out["exdate"] = optional_value(t.exdate);
  out["priority"] = t.priority;
  out["status"] = t.status;
  out["completed"] = optional_value(t.completed);
  out["alarms"] = t.alarms;
  out["deleted"] = t.deleted;
  out["dirty"] = t.dirty;
  out["push_status"] = caldav::to_json(t.push_status);
  out["created_at"] = t.created_at;
  out["updated_at"] = t.updated_at;
  return out;
}

// None means unreadable, while an empty vector means there are no attendees; callers have to keep
// the two apart.
std::optional<std::vector<EventAttendee>> attendees_from_json_text(std::string_view text) {
  // Most events have no attendees, and every stored event is read and saved through here.
  if (text == "[]") return std::vector<EventAttendee>{};
  // Any other spelling of an empty array, such as "[ ]", takes this longer way and also ends as an
  // empty vector.
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<EventAttendee> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_object()) return std::nullopt;
    // The address only has to be a string: an empty one is accepted, a null or a number is not.
    auto email = element.find("email");
    if (email == element.end() || !email->is_string()) return std::nullopt;
    EventAttendee a;
    a.email = email->get<std::string>();
    // The chain stops at the first member of a wrong type, and the attendees read so far are
    // dropped with it: "rsvp":"yes" in the third element loses the first two as well. Keys not
    // named here are ignored.
    if (!read_optional(element, "cn", a.cn) || !read_optional(element, "role", a.role) ||
        !read_optional(element, "partstat", a.partstat) || !read_optional(element, "cutype", a.cutype) ||
        !read_optional(element, "rsvp", a.rsvp) || !read_optional(element, "additional_guests", a.additional_guests) ||
        !read_optional(element, "comment", a.comment) || !read_optional(element, "provider_id", a.provider_id))
      return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace brimlet::calendar::models

/*
 * Turns the text of a Calendar answer into the model structs. Each public function hands a reader
 * to decode_answer, which parses the body and runs the reader over the resulting tree. Readers
 * wrap every JSON object in a Members, which checks types and carries the path down, so nested
 * objects and list items report their full position. The first member that does not fit throws a
 * CalendarRefusal, which decode_answer turns into the error text, so a caller gets a complete
 * result or none.
 */
#include "gmail/calendar/decode.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "json_input/json_input.h"

namespace brimlet::gmail::calendar::decode {
namespace {

using Json = nlohmann::json;

// Thrown inside a reader and caught in decode_answer. It does not derive from std::exception, so a
// Members used outside decode_answer needs its own handler for it.
struct CalendarRefusal {
  std::string text;
};

// An item without an id gives "missing field at /items/3/id"; the root's empty path is shown as
// "/".
[[noreturn]] void refuse_calendar_member(const std::string& path, std::string_view why) {
  throw CalendarRefusal{fmt::format("{} at {}", why, path.empty() ? "/" : path)};
}

// One object of an answer, with its JSON Pointer for the refusal text.
class Members {
 public:
  // Checking for an object here lets the lookups below deal only with the member, not with the
  // kind of its parent.
  Members(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) refuse_calendar_member(path_, "invalid type: expected an object");
  }
  // Keys are joined without JSON Pointer escaping, which holds because the names used here contain
  // neither '/' nor '~'.
  std::string at(const char* key) const { return path_ + "/" + key; }
  // Missing or null.
  const Json* given(const char* key) const {
    // The pointer leads into the parsed tree and is valid only while that tree lives.
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Missing only; null is returned for the caller to refuse.
  const Json* present(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  // A null is reported as a missing field, while an empty string is accepted.
  std::string text(const char* key) const {
    const Json* v = given(key);
    if (v == nullptr) refuse_calendar_member(at(key), "missing field");
    if (!v->is_string()) refuse_calendar_member(at(key), "invalid type: expected a string");
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) const {
    const Json* v = given(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) refuse_calendar_member(at(key), "invalid type: expected a string");
    return v->get<std::string>();
  }
  // Looks up with present, so an absent flag is false but an explicit null reaches the type check
  // and is refused.
  bool flag(const char* key) const {
    const Json* v = present(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) refuse_calendar_member(at(key), "invalid type: expected a boolean");
    return v->get<bool>();
  }
  // Keeps three states apart: true, false and not stated.
  std::optional<bool> optional_flag(const char* key) const {
    const Json* v = given(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) refuse_calendar_member(at(key), "invalid type: expected a boolean");
    return v->get<bool>();
  }
  // A number written as 2.0 is parsed as floating point and therefore refused.
  std::optional<std::int64_t> optional_integer(const char* key) const {
    const Json* v = given(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_integer()) refuse_calendar_member(at(key), "invalid type: expected an integer");
    return v->get<std::int64_t>();
  }
  // Keeps a member of whatever type as JSON text again, with no check of its shape.
  std::optional<std::string> raw(const char* key) const {
    const Json* v = given(key);
    if (v == nullptr) return std::nullopt;
    return v->dump();
  }
  // An absent list runs no callbacks. Items are not checked here, so a null item reaches the
  // callback, which has to refuse it. The second argument is the item's own path, such as
  // "/attendees/0".
  void each(const char* key, const std::function<void(const Json&, const std::string&)>& item) const {
    const Json* v = present(key);
    if (v == nullptr) return;
    if (!v->is_array()) refuse_calendar_member(at(key), "invalid type: expected a sequence");
    for (std::size_t i = 0; i < v->size(); ++i) item((*v)[i], fmt::format("{}/{}", at(key), i));
  }

 private:
  // A reference, not a copy: a Members must not outlive the JSON value it was made from.
  const Json& value_;
  std::string path_;
};

// Does not insist on either "date" or "dateTime"; an empty object yields a value with all three
// parts unset.
std::optional<models::GDateTime> date_time(const Members& m, const char* key) {
  const Json* v = m.given(key);
  if (v == nullptr) return std::nullopt;
  const Members d(*v, m.at(key));
  return models::GDateTime{d.optional_text("date"), d.optional_text("dateTime"), d.optional_text("timeZone")};
}

// Serves both a lone event (empty path) and a list item ("/items/2"). Only "id" is required of the
// event itself.
models::GEvent read_event(const Json& value, const std::string& path) {
  const Members m(value, path);
  models::GEvent e;
  e.conference_data = m.raw("conferenceData");
  e.hangout_link = m.optional_text("hangoutLink");
  e.id = m.text("id");
  e.etag = m.optional_text("etag");
  e.status = m.optional_text("status");
  e.summary = m.optional_text("summary");
  e.description = m.optional_text("description");
  e.location = m.optional_text("location");
  e.start = date_time(m, "start");
  e.end = date_time(m, "end");
  m.each("recurrence", [&](const Json& line, const std::string& at) {
    if (!line.is_string()) refuse_calendar_member(at, "invalid type: expected a string");
    e.recurrence.push_back(line.get<std::string>());
  });
  e.recurring_event_id = m.optional_text("recurringEventId");
  e.original_start_time = date_time(m, "originalStartTime");
  if (const Json* o = m.given("organizer")) {
    const Members p(*o, m.at("organizer"));
    e.organizer = models::GPerson{p.optional_text("email"), p.optional_text("displayName")};
  }
  m.each("attendees", [&](const Json& item, const std::string& at) {
    const Members a(item, at);
    models::GAttendee g;
    g.email = a.optional_text("email");
    g.display_name = a.optional_text("displayName");
    g.response_status = a.optional_text("responseStatus");
    g.organizer = a.flag("organizer");
    g.optional = a.flag("optional");
    g.resource = a.flag("resource");
    g.additional_guests = a.optional_integer("additionalGuests");
    g.comment = a.optional_text("comment");
    g.id = a.optional_text("id");
    g.self = a.optional_flag("self");
    e.attendees.push_back(std::move(g));
  });
  if (const Json* r = m.given("reminders")) {
    const Members rm(*r, m.at("reminders"));
    models::GReminders reminders;
    reminders.use_default = rm.flag("useDefault");
    rm.each("overrides", [&](const Json& item, const std::string& at) {
      const Members o(item, at);
      // Read as optional and then refused by hand, because Members has no reader for a required
      // integer; null is refused the same way.
      const auto minutes = o.optional_integer("minutes");
      if (!minutes) refuse_calendar_member(o.at("minutes"), "missing field");
      reminders.overrides.push_back({*minutes, o.optional_text("method")});
    });
    e.reminders = std::move(reminders);
  }
  e.color_id = m.optional_text("colorId");
  e.visibility = m.optional_text("visibility");
  e.transparency = m.optional_text("transparency");
  return e;
}

// The result type comes from read(Json{}) inside decltype, which is not evaluated, so the reader
// runs just once, on the parsed body.
template <typename Read>
auto decode_answer(std::string_view body, Read read) -> std::expected<decltype(read(Json{})), std::string> {
  auto parsed = json_input::parse_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    // The parsed tree dies when this function returns, so a reader must copy what it keeps.
    return read(*parsed);
  } catch (const CalendarRefusal& refusal) {
    return std::unexpected(refusal.text);
  }
}

}  // namespace

std::expected<models::GEvent, std::string> event(std::string_view body) {
  return decode_answer(body, [](const Json& j) { return read_event(j, ""); });
}

// A body without "items" is an empty page, not an error. Neither token is required, so the caller
// must handle a page that has none.
std::expected<models::GEventList, std::string> event_list(std::string_view body) {
  return decode_answer(body, [](const Json& j) {
    const Members m(j, "");
    models::GEventList page;
    m.each("items", [&](const Json& item, const std::string& at) { page.items.push_back(read_event(item, at)); });
    page.next_page_token = m.optional_text("nextPageToken");
    page.next_sync_token = m.optional_text("nextSyncToken");
    return page;
  });
}

// As with events, each entry must have an "id"; absent "primary" and "deleted" flags read as
// false.
std::expected<models::CalendarListResponse, std::string> calendar_list(std::string_view body) {
  return decode_answer(body, [](const Json& j) {
    const Members m(j, "");
    models::CalendarListResponse page;
    m.each("items", [&](const Json& item, const std::string& at) {
      const Members c(item, at);
      models::CalendarListEntry entry;
      entry.id = c.text("id");
      entry.summary = c.optional_text("summary");
      entry.summary_override = c.optional_text("summaryOverride");
      entry.background_color = c.optional_text("backgroundColor");
      entry.time_zone = c.optional_text("timeZone");
      entry.access_role = c.optional_text("accessRole");
      entry.primary = c.flag("primary");
      entry.deleted = c.flag("deleted");
      entry.conference_properties = c.raw("conferenceProperties");
      page.items.push_back(std::move(entry));
    });
    page.next_page_token = m.optional_text("nextPageToken");
    return page;
  });
}

}  // namespace brimlet::gmail::calendar::decode

#include "caldav/ical/todo_reader.h"

#include <charconv>
#include <map>

#include "ascii/ascii.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/event_times.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/writer.h"
#include "calendar/recur_text/parse.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTodoReaderLog = "brimlet_desktop_lib::caldav::ical";

// A date, a floating time, or an instant; a zoned wall time becomes its UTC instant (the earlier of a repeated
// hour), and stays floating when its zone is unknown or the hour was skipped. An instant outside the years the
// store writes (a wall time late on 9999-12-31 west of UTC) is none, and said so: the text keeps it.
std::optional<std::string> todo_time(const Component& vtodo, std::string_view name, std::string_view uid) {
  const Property* p = vtodo.single_prop(name);
  if (!p) return std::nullopt;
  auto value = read_date_perhaps_time(*p);
  if (!value) return std::nullopt;
  if (value->kind == DatePerhapsTime::Kind::zoned) {
    if (auto zone = calendar::recur_text::parse::resolve_tz(value->tzid)) {
      if (auto instant = resolve_local_instant(value->wall, *zone)) {
        using namespace std::chrono;
        const year y = year_month_day{floor<days>(*instant)}.year();
        if (y < year{1} || y > year{9999}) {
          logging::warn(kTodoReaderLog, "[parse_vtodos] {} of todo {} lies outside the years 1 to 9999; not kept", name,
                        uid);
          return std::nullopt;
        }
        return format_utc(*instant);
      }
    }
    return format_wall(value->wall);
  }
  return date_perhaps_time_to_string(*value);
}

// A DUE, DTSTART or COMPLETED written that does not read: the to-do would be stored without it. A time the store
// cannot hold (past the year 9999) reads; the text keeps it.
bool todo_times_unreadable(const Component& vtodo) {
  for (const char* name : {"DUE", "DTSTART", "COMPLETED"})
    if (const Property* p = vtodo.single_prop(name); p && !read_date_perhaps_time(*p)) {
      logging::debug(kTodoReaderLog, "[parse_vtodos] {} 해석 불가 value={}", name, p->value);
      return true;
    }
  return false;
}

std::int64_t todo_priority(const Component& vtodo) {
  const Property* p = vtodo.single_prop("PRIORITY");
  if (!p) return 0;
  const std::string_view s = ascii::trim(p->value);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return 0;
  return v;
}

std::optional<std::string> todo_text(const Component& vtodo, std::string_view name) {
  if (const Property* p = vtodo.single_prop(name)) return p->value;
  return std::nullopt;
}

ParsedTodo todo_to_parsed(const Component& vtodo) {
  ParsedTodo t;
  if (const Property* uid = vtodo.single_prop("UID"); uid && !ascii::trim(uid->value).empty())
    t.uid = uid->value;
  else
    t.uid = random_uuid_v4();
  t.summary = todo_text(vtodo, "SUMMARY");
  t.description = todo_text(vtodo, "DESCRIPTION");
  t.location = todo_text(vtodo, "LOCATION");
  t.due = todo_time(vtodo, "DUE", t.uid);
  t.start_date = todo_time(vtodo, "DTSTART", t.uid);
  t.completed = todo_time(vtodo, "COMPLETED", t.uid);
  t.rrule = get_prop_value(vtodo, "RRULE");
  t.exdate = get_prop_value(vtodo, "EXDATE");
  t.status = get_prop_value(vtodo, "STATUS");
  t.priority = todo_priority(vtodo);
  return t;
}

}  // namespace

std::vector<ParsedTodo> parse_vtodos(std::string_view text) { return read_resource_todos(text).todos; }

ResourceTodos read_resource_todos(std::string_view text) {
  std::string error;
  auto calendar = read_calendar(text, error);
  if (!calendar) {
    logging::debug(kTodoReaderLog, "[parse_vtodos] VCALENDAR 파싱 실패 — 빈 결과: {}", error);
    return {};
  }
  std::size_t unreadable = 0;
  const calendar::tz::ZoneScope own_zones(resource_zones(text));
  std::vector<ParsedTodo> out;
  std::map<std::string, std::pair<std::size_t, bool>> by_uid;  // uid -> (index, holds the master)
  for (const auto& component : calendar->components) {
    if (component.kind != "VTODO") continue;
    if (todo_times_unreadable(component)) ++unreadable;
    const bool is_master = component.single_prop("RECURRENCE-ID") == nullptr;
    auto todo = todo_to_parsed(component);
    auto found = by_uid.find(todo.uid);
    if (found == by_uid.end()) {
      by_uid.emplace(todo.uid, std::pair{out.size(), is_master});
      out.push_back(std::move(todo));
    } else if (is_master && !found->second.second) {
      out[found->second.first] = std::move(todo);
      found->second.second = true;
    }
  }
  return {std::move(out), unreadable};
}

}  // namespace brimlet::caldav::ical

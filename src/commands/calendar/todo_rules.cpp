#include "commands/calendar/todo_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "caldav/client/urls.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "calendar/recurrence/expander.h"
#include "config/rfc3339.h"

namespace brimlet::commands::calendar {
namespace {

namespace rtz = brimlet::calendar::tz;
namespace rec = brimlet::calendar::recurrence;
using std::chrono::days;
using std::chrono::local_days;


bool todo_text_has_t(std::string_view text) { return text.find('T') != std::string_view::npos; }
bool todo_text_is_instant(std::string_view text) {
  return todo_text_has_t(text) && (text.ends_with('Z') || text.find('+') != std::string_view::npos);
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Exactly "%Y-%m-%d".
std::optional<local_days> read_todo_date(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!read_digits(text, 0, 4, y) || !read_digits(text, 5, 2, m) || !read_digits(text, 8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd};
}

// Exactly "%Y-%m-%dT%H:%M:%S".
std::optional<rtz::Wall> read_todo_wall(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto date = read_todo_date(text.substr(0, 10));
  int h = 0, mi = 0, s = 0;
  if (!date || !read_digits(text, 11, 2, h) || !read_digits(text, 14, 2, mi) || !read_digits(text, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  return rtz::Wall{date->time_since_epoch()} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

std::optional<rtz::Instant> read_rfc3339_instant(std::string_view text) {
  auto parsed = config::rfc3339::parse(text);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*parsed);
}

std::string write_todo_date(local_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}
std::string write_todo_wall(rtz::Wall wall) {
  const auto day = std::chrono::floor<days>(wall);
  const std::chrono::hh_mm_ss time{wall - day};
  return fmt::format("{}T{:02}:{:02}:{:02}", write_todo_date(day), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}
std::string write_todo_utc(rtz::Instant instant) {
  return write_todo_wall(rtz::Wall{instant.time_since_epoch()}) + "Z";
}

// An occurrence in the template's form. A date or floating value is written from the wall time the rule named,
// not back through its instant: a 02:30 that falls into a spring-forward gap stays 02:30 for the next day.
std::string write_like_occurrence(std::string_view template_text, const rec::Occurrence& occurrence) {
  if (!todo_text_has_t(template_text)) return write_todo_date(std::chrono::floor<days>(occurrence.named));
  if (todo_text_is_instant(template_text)) return write_todo_utc(occurrence.instant);
  return write_todo_wall(occurrence.named);
}

// A floating or date value placed in the local zone; a wall time that does not exist gives none.
std::optional<rtz::Instant> place_locally(std::string_view text, const rtz::Zone& local) {
  if (auto instant = read_rfc3339_instant(text)) return instant;
  std::optional<rtz::Wall> wall = read_todo_wall(text);
  if (!wall) {
    if (auto date = read_todo_date(text)) wall = rtz::Wall{date->time_since_epoch()};
  }
  if (!wall) return std::nullopt;
  return rtz::resolve(local, *wall).earliest();
}

// The written local wall time of a due (an instant one moved into the zone).
std::optional<rtz::Wall> due_wall(std::string_view due, const rtz::Zone& local) {
  if (todo_text_is_instant(due)) {
    auto instant = parse_todo_datetime_to_utc(due);
    if (!instant) return std::nullopt;
    return rtz::to_wall(local, *instant);
  }
  if (auto wall = read_todo_wall(due)) return wall;
  if (auto date = read_todo_date(due)) return rtz::Wall{date->time_since_epoch()};
  return std::nullopt;
}

std::optional<std::string> next_start(const RecurringTodoInput& todo, const rec::Occurrence& occurrence,
                                      const rtz::Zone& local) {
  if (!todo.start_date) return std::nullopt;
  const std::string& start = *todo.start_date;
  if (!todo.due) return write_like_occurrence(start, occurrence);
  const std::string& due = *todo.due;
  const auto due_utc = parse_todo_datetime_to_utc(due);
  const auto start_utc = parse_todo_datetime_to_utc(start);
  if (!due_utc || !start_utc) return write_like_occurrence(start, occurrence);
  if (!todo_text_has_t(start)) {
    const auto start_day = read_todo_date(start);
    auto written = due_wall(due, local);
    if (!start_day || !written) return write_like_occurrence(start, occurrence);
    const auto gap = *start_day - std::chrono::floor<days>(*written);
    return write_todo_date(std::chrono::floor<days>(occurrence.named) + gap);
  }
  if (auto start_instant = read_rfc3339_instant(start)) {
    auto due_instant = place_locally(due, local);
    if (!due_instant) due_instant = due_utc;
    return format_todo_datetime_like(start, occurrence.instant + (*start_instant - *due_instant), local);
  }
  const auto start_wall = read_todo_wall(start);
  const auto written = due_wall(due, local);
  if (!start_wall || !written) return write_like_occurrence(start, occurrence);
  return write_todo_wall(occurrence.named + (*start_wall - *written));
}

}  // namespace

std::string todo_href(std::string_view collection, std::string_view uid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(collection);
  if (!out.ends_with('/')) out += '/';
  for (const unsigned char c : uid) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '@';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out + ".ics";
}

std::string compact_todo_rrule_datetime(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '-' && c != ':' && c != ' ') out += c;
  return out;
}

std::optional<rtz::Instant> parse_todo_datetime_to_utc(std::string_view text) {
  if (todo_text_has_t(text)) {
    if (auto instant = read_rfc3339_instant(text)) return instant;
    if (auto wall = read_todo_wall(text)) return rtz::Instant{wall->time_since_epoch()};
    return std::nullopt;
  }
  if (auto date = read_todo_date(text)) return rtz::Instant{date->time_since_epoch()};
  return std::nullopt;
}

std::string format_todo_datetime_like(std::string_view template_text, rtz::Instant instant, const rtz::Zone& zone) {
  if (!todo_text_has_t(template_text)) return write_todo_date(std::chrono::floor<days>(rtz::to_wall(zone, instant)));
  if (todo_text_is_instant(template_text)) return write_todo_utc(instant);
  return write_todo_wall(rtz::to_wall(zone, instant));
}

std::string append_todo_exdate(const std::optional<std::string>& current, std::string_view occurrence) {
  const std::string entry = compact_todo_rrule_datetime(occurrence);
  auto trim = [](std::string_view piece) {
    const auto first = piece.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view{};
    const auto last = piece.find_last_not_of(" \t\r\n");
    return piece.substr(first, last - first + 1);
  };
  if (!current || trim(*current).empty()) return entry;
  std::vector<std::string> pieces;
  std::string_view rest = *current;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (std::find(pieces.begin(), pieces.end(), entry) == pieces.end()) pieces.push_back(entry);
  return fmt::format("{}", fmt::join(pieces, ","));
}

TodoPushUrls recurring_todo_push_urls(std::string_view base_url, const std::optional<std::string>& stored_url,
                                      std::string_view calendar_url, std::string_view uid) {
  TodoPushUrls out;
  std::string_view stored = stored_url ? std::string_view(*stored_url) : std::string_view{};
  const auto first = stored.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    stored = stored.substr(first, stored.find_last_not_of(" \t\r\n") - first + 1);
    out.stored = std::string(stored);
  } else {
    out.stored = caldav::client::resolve_full_url(base_url, todo_href(calendar_url, uid));
  }
  out.put = caldav::client::resolve_full_url(base_url, out.stored);
  return out;
}

std::optional<NextRecurringTodoUpdate> build_next_recurring_todo_update(const RecurringTodoInput& todo) {
  const std::optional<std::string>& anchor_text = todo.due ? todo.due : todo.start_date;
  if (!anchor_text) return std::nullopt;
  const std::string& anchor = *anchor_text;
  const rtz::Zone local = rtz::local_zone();

  std::string text;
  if (todo_text_has_t(anchor)) {
    text = "DTSTART:" + compact_todo_rrule_datetime(anchor);
  } else {
    text = "DTSTART;VALUE=DATE:";
    for (const char c : anchor)
      if (c != '-') text += c;
  }
  text += "\nRRULE:" + todo.rrule;
  if (todo.exdate) text += "\nEXDATE:" + compact_todo_rrule_datetime(*todo.exdate);
  auto set = rec::parse_set(text);
  if (!set) return std::nullopt;

  const auto anchor_instant_utc = read_rfc3339_instant(anchor);
  if (anchor_instant_utc) {
    // An instant series is expanded at the same instant's local wall time, so it keeps that hour across DST.
    const std::string local_start = compact_todo_rrule_datetime(write_todo_wall(rtz::to_wall(local, *anchor_instant_utc)));
    auto rebuilt = rec::parse_set("DTSTART:" + local_start + "\nRRULE:" + todo.rrule);
    if (!rebuilt) return std::nullopt;
    rebuilt->exdates = set->exdates;
    set = std::move(rebuilt);
  }

  std::optional<local_days> anchor_day;
  if (anchor_instant_utc) {
    anchor_day = std::chrono::floor<days>(rtz::to_wall(local, *anchor_instant_utc));
  } else if (todo_text_has_t(anchor)) {
    if (auto wall = read_todo_wall(anchor)) anchor_day = std::chrono::floor<days>(*wall);
  } else {
    anchor_day = read_todo_date(anchor);
  }
  if (!anchor_day) return std::nullopt;
  const rtz::Wall cutoff_wall = rtz::Wall{anchor_day->time_since_epoch()} + std::chrono::hours{23} +
                                std::chrono::minutes{59} + std::chrono::seconds{59};
  const auto cutoff = rtz::resolve(local, cutoff_wall).earliest();
  if (!cutoff) return std::nullopt;
  const auto found = rec::between(*set, *cutoff, *cutoff + days{366 * 400}, 1);
  if (found.items.empty()) return std::nullopt;
  const rec::Occurrence& occurrence = found.items.front();

  NextRecurringTodoUpdate out;
  out.next = occurrence.instant;
  if (todo.due) out.due = write_like_occurrence(*todo.due, occurrence);
  out.start = next_start(todo, occurrence, local);

  std::vector<std::string> alarms = todo.alarms;
  std::optional<std::chrono::seconds> delta;
  if (auto placed = place_locally(anchor, local)) {
    delta = occurrence.instant - *placed;
  } else {
    const std::optional<std::string>& moved = out.due ? out.due : out.start;
    const auto after = moved ? parse_todo_datetime_to_utc(*moved) : std::nullopt;
    const auto before = parse_todo_datetime_to_utc(anchor);
    if (after && before) delta = *after - *before;
  }
  if (delta) alarms = caldav::ical::shift_todo_valarm_absolute_triggers(alarms, *delta);

  caldav::ical::TodoFields fields;
  fields.uid = todo.uid;
  fields.summary = todo.summary.value_or("");
  fields.due = out.due;
  fields.start = out.start;
  fields.location = todo.location;
  fields.priority = todo.priority;
  fields.status = "NEEDS-ACTION";
  fields.description = todo.description;
  fields.rrule = todo.rrule;
  fields.exdate = todo.exdate;
  if (!alarms.empty()) fields.valarm_blocks = alarms;
  fields.stored_ical = todo.ical_data;
  out.ical = caldav::ical::to_ical_vtodo(fields);
  return out;
}


}  // namespace brimlet::commands::calendar

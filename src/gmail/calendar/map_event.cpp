// A Google event as the values of one local event row: times, recurrence lines, guests, reminders, palette,
// organiser and conference.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "calendar/storage/side_columns.h"
#include "ascii/ascii.h"
#include "config/rfc3339.h"
#include "gmail/calendar/map.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::gmail::calendar::map {
namespace {

namespace tz = brimlet::calendar::tz;
constexpr const char* kMapEventTarget = "brimlet::gmail::calendar::map";

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPalette{{
    {"1", "#A4BDFC"}, {"2", "#7AE7BF"}, {"3", "#DBADFF"}, {"4", "#FF887C"}, {"5", "#FBD75B"}, {"6", "#FFB878"},
    {"7", "#46D6DB"}, {"8", "#E1E1E1"}, {"9", "#5484ED"}, {"10", "#51B749"}, {"11", "#DC2127"},
}};

std::string_view trimmed_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> joined(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

void collect_values(std::string_view line, std::vector<std::string>& into) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = line.substr(colon + 1);
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trimmed_blanks(rest.substr(0, comma));
    if (!piece.empty()) into.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
}

std::optional<std::string> partstat_of(const std::optional<std::string>& response) {
  if (!response) return std::nullopt;
  if (*response == "needsAction") return "NEEDS-ACTION";
  if (*response == "tentative") return "TENTATIVE";
  if (*response == "accepted") return "ACCEPTED";
  if (*response == "declined") return "DECLINED";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> palette_colour(std::string_view color_id) {
  for (const auto& [id, colour] : kPalette) {
    if (id == color_id) return std::string(colour);
  }
  return std::nullopt;
}

std::optional<std::string> palette_color_id(std::string_view colour) {
  for (const auto& [id, c] : kPalette) {
    if (ascii::ieq(c, colour)) return std::string(id);
  }
  return std::nullopt;
}

OrganizerParts organizer_parts(const std::optional<models::GPerson>& organizer) {
  if (!organizer) return {};
  OrganizerParts parts;
  if (organizer->email) parts.organizer = "mailto:" + *organizer->email;
  parts.organizer_cn = organizer->display_name;
  return parts;
}

std::optional<std::string> transparency_to_transp(const std::optional<std::string>& transparency) {
  if (transparency && *transparency == "transparent") return "TRANSPARENT";
  return std::nullopt;
}

std::optional<std::string> conference_json(const models::GEvent& event) {
  nlohmann::json object = nlohmann::json::object();
  if (event.conference_data) {
    auto parsed = json_input::parse(*event.conference_data);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  if (event.hangout_link) object["hangoutLink"] = *event.hangout_link;
  if (object.empty()) return std::nullopt;
  return object.dump();
}

bool is_self_organized(const std::optional<std::string>& organizer, std::size_t attendee_count,
                       std::string_view account_email, std::string_view calendar_identity) {
  if (attendee_count == 0 || !organizer) return true;
  std::string_view who = trimmed_blanks(*organizer);
  while (who.starts_with("mailto:")) who.remove_prefix(7);
  while (who.starts_with("MAILTO:")) who.remove_prefix(7);
  if (who.empty()) return true;
  const auto account = trimmed_blanks(account_email);
  if (account.empty() || ascii::ieq(account, who)) return true;
  return ascii::ieq(trimmed_blanks(calendar_identity), who);
}

std::vector<brimlet::calendar::models::EventAttendee> event_attendees(const models::GEvent& event) {
  std::vector<brimlet::calendar::models::EventAttendee> guests;
  for (const auto& a : event.attendees) {
    if (!a.email) continue;
    brimlet::calendar::models::EventAttendee g;
    g.email = *a.email;
    g.cn = a.display_name;
    g.role = a.organizer ? "CHAIR" : a.optional ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
    g.partstat = partstat_of(a.response_status);
    g.cutype = a.resource ? "RESOURCE" : "INDIVIDUAL";
    g.comment = a.comment;
    g.additional_guests = a.additional_guests;
    g.provider_id = a.id;
    guests.push_back(std::move(g));
  }
  return guests;
}

std::optional<MappedEvent> map_event(const models::GEvent& event) {
  MappedEvent m;
  m.uid = event.recurring_event_id.value_or(event.id);
  m.google_id = event.id;
  m.etag = event.etag;
  m.status = event.status.value_or("confirmed");
  m.cancelled = ascii::ieq(m.status, "cancelled");
  m.is_exception = event.recurring_event_id.has_value();

  const auto start = event.start ? map_datetime(*event.start) : std::nullopt;
  if (start) {
    m.dtstart = start->text;
    m.all_day = start->all_day;
    m.event_timezone = start->zone;
  } else if (!m.cancelled) {
    return std::nullopt;
  }

  if (event.end && event.end->date) {
    m.dtend = *event.end->date;
  } else if (event.end && event.end->date_time) {
    if (auto parsed = config::rfc3339::parse(*event.end->date_time)) {
      const auto end = std::chrono::floor<std::chrono::seconds>(*parsed);
      if (event.end->time_zone && event.end->time_zone != m.event_timezone) m.event_end_timezone = event.end->time_zone;
      if (const auto zone = zone_named(m.event_timezone)) m.dtend = wall_text(tz::to_wall(*zone, end));
      else m.dtend = utc_text(end);
    }
  }

  std::vector<std::string> exdates, rdates;
  for (const auto& raw : event.recurrence) {
    const auto line = trimmed_blanks(raw);
    if (line.find(':') == std::string_view::npos) continue;
    if (line.starts_with("RRULE:")) {
      if (!m.rrule) m.rrule = std::string(trimmed_blanks(line.substr(6)));
    } else if (line.starts_with("EXDATE")) {
      collect_values(line, exdates);
    } else if (line.starts_with("RDATE")) {
      collect_values(line, rdates);
    }
  }
  m.exdate = joined(exdates);
  m.rdate = joined(rdates);

  if (m.is_exception) {
    const auto original = event.original_start_time ? map_datetime(*event.original_start_time) : std::nullopt;
    if (!original) {
      logging::warn(kMapEventTarget, "[GCal] exception {} has no usable originalStartTime; skipped so that it cannot "
                                     "overwrite its series master", event.id);
      return std::nullopt;
    }
    m.recurrence_id = original->text;
    m.recurrence_id_timezone = original->zone;
  }

  auto parts = organizer_parts(event.organizer);
  m.organizer = std::move(parts.organizer);
  m.organizer_cn = std::move(parts.organizer_cn);

  m.attendees_json = brimlet::calendar::storage::attendees_to_json_from_event_attendees(event_attendees(event));

  if (event.reminders && !event.reminders->use_default) {
    std::vector<ReminderOverride> list;
    for (const auto& o : event.reminders->overrides) {
      const std::int64_t minutes = std::clamp<std::int64_t>(o.minutes, 0, 40320);
      list.push_back({-60 * minutes, o.method.value_or("popup")});
    }
    m.reminders = std::move(list);
  }

  if (event.color_id) m.color = palette_colour(*event.color_id);
  m.transp = transparency_to_transp(event.transparency);
  if (event.visibility == "confidential") m.classification = "CONFIDENTIAL";
  else if (event.visibility == "private") m.classification = "PRIVATE";
  else if (event.visibility == "public") m.classification = "PUBLIC";
  m.conference_json = conference_json(event);
  m.summary = event.summary;
  m.description = event.description;
  m.location = event.location;
  return m;
}

}  // namespace brimlet::gmail::calendar::map

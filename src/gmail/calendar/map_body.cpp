// An event row as the JSON body Google takes: times placed in their zones, recurrence lines, guests, reminders,
// palette colour, visibility and busy state; and the cut of a body to what a guest may change.
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "caldav/ical/event_times.h"
#include "calendar/recur_text/all_day_until.h"
#include "config/rfc3339.h"
#include "gmail/calendar/map.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::gmail::calendar::map {
namespace {

namespace tz = brimlet::calendar::tz;
using Json = nlohmann::json;
using namespace std::chrono;

constexpr const char* kMapBodyTarget = "brimlet::gmail::calendar::map";

std::string_view body_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads only the first ten characters, so a time after the date is ignored. The length test must
// come first, since text[4] and text[7] are indexed below.
std::optional<year_month_day> body_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  auto at_midnight = rid_to_instant(text.substr(0, 10), std::nullopt);
  if (!at_midnight || text[4] != '-' || text[7] != '-') return std::nullopt;
  return year_month_day{floor<days>(*at_midnight)};
}

std::string ymd(year_month_day d) {
  return utc_text(tz::Instant{sys_days{d}}).substr(0, 10);
}

// Accepts exactly the 19 characters of "2025-03-09T10:00:00"; a trailing Z, an offset or fractions
// make the length differ and give none.
std::optional<tz::Wall> body_wall(std::string_view value) {
  if (value.size() != 19 || value[10] != 'T') return std::nullopt;
  auto instant = rid_to_instant(value, std::nullopt);  // read as UTC: the wall reading itself
  if (!instant) return std::nullopt;
  return tz::Wall{instant->time_since_epoch()};
}

// An offset of -12600 s gives a = 12600, so 3 hours and 1800 / 60 = 30 minutes: "-03:30". Seconds
// beyond whole minutes are dropped.
std::string with_offset(tz::Wall wall, seconds offset) {
  std::string text = wall_text(wall);
  const long long total = offset.count();
  const long long a = total < 0 ? -total : total;
  // Wide enough for any offset the type holds; a real one takes six.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return text + buf;
}

// The cases run in order: an all-day value is copied as a date, a value ending in Z keeps its
// text, a wall time is placed in its zone, and the rest is sent as UTC. The label only replaces
// the name shown as "timeZone"; the offset is still computed from zone.
Json gjson(std::string_view value, bool all_day, const std::optional<std::string>& zone,
           const std::optional<std::string>& label) {
  const std::optional<std::string> shown = label ? label : zone;
  if (all_day) return Json{{"date", std::string(value)}};
  if (value.ends_with("Z")) {
    Json out{{"dateTime", std::string(value)}};
    if (shown) out["timeZone"] = *shown;
    return out;
  }
  if (zone) {
    const auto z = zone_named(zone);
    const auto wall = body_wall(value);
    if (z && wall) {
      auto placed = tz::resolve(*z, *wall).earliest();
      tz::Wall used = *wall;
      if (!placed) {
        logging::warn(kMapBodyTarget, "[GCal] {} does not exist in {} (a daylight-saving gap); sent an hour later",
                      value, *zone);
        // With 02:00 to 03:00 skipped, 02:30 becomes 03:30 with the offset in force after the gap.
        // If the shifted time cannot be placed either, the UTC fallback below takes over.
        used = *wall + hours(1);
        placed = tz::resolve(*z, used).earliest();
      }
      // shown has a value here because zone has one.
      if (placed) return Json{{"dateTime", with_offset(used, z->offset_at(*placed))}, {"timeZone", *shown}};
    }
    logging::warn(kMapBodyTarget, "[GCal] zone {} cannot place {}; sent as UTC", *zone, value);
  }
  // Reached without a zone, or when the zone is unknown or the value unreadable. No "timeZone" is
  // given, not even when there is a label.
  return Json{{"dateTime", std::string(value) + "Z"}};
}

// The compact date form, such as "20250309".
bool date_value(std::string_view v) { return v.size() == 8 && v.find('T') == std::string_view::npos; }

}  // namespace

std::string datetime_to_gjson_with_label(std::string_view value, bool all_day, const std::optional<std::string>& zone,
                                         const std::optional<std::string>& label) {
  return gjson(value, all_day, zone, label).dump();
}

// The first value decides the form of the whole line, so the list must hold one kind only;
// build_recurrence_props sorts mixed lists first. With a zone, "20250309T090000" gives
// "EXDATE;TZID=Europe/Berlin:20250309T090000".
std::string build_recurrence_prop(std::string_view name, std::string_view values,
                                  const std::optional<std::string>& zone, bool all_day) {
  const std::string_view first = values.substr(0, values.find(','));
  if (all_day || date_value(first)) return std::string(name) + ";VALUE=DATE:" + std::string(values);
  if (first.ends_with("Z")) return std::string(name) + ":" + std::string(values);
  if (zone) return std::string(name) + ";TZID=" + *zone + ":" + std::string(values);
  return std::string(name) + ":" + std::string(values);
}

std::vector<std::string> build_recurrence_props(std::string_view name, std::string_view values,
                                                const std::optional<std::string>& zone, bool all_day) {
  if (all_day) return {build_recurrence_prop(name, values, zone, true)};
  // One group each for dates, UTC times and wall times, since a line can state only one form.
  // "20250309,20250310T090000Z,20250311" becomes two lines: the dates 20250309,20250311 and the
  // UTC time.
  std::string groups[3];
  std::string_view rest = values;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = body_trim(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string& group = date_value(piece) ? groups[0] : piece.ends_with("Z") ? groups[1] : groups[2];
      if (!group.empty()) group += ',';
      group += piece;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  std::vector<std::string> lines;
  for (const auto& group : groups) {
    if (!group.empty()) lines.push_back(build_recurrence_prop(name, group, zone, false));
  }
  // A list of nothing but blanks and commas still gives one line with the text as it came, so the
  // result is never empty.
  if (lines.empty()) lines.push_back(build_recurrence_prop(name, values, zone, false));
  return lines;
}

// "#1a2B3c" gives 26, 43, 60. The '#' is optional, and three-digit or eight-digit forms are
// refused by their length.
std::optional<Rgb> parse_hex_rgb(std::string_view colour) {
  if (colour.starts_with("#")) colour.remove_prefix(1);
  if (colour.size() != 6) return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (char c : colour.substr(static_cast<std::size_t>(i) * 2, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    parts[i] = v;
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

// The match is exact and in capitals. Other values give none, and the body then leaves out
// "responseStatus".
std::optional<std::string> partstat_to_response_status(const std::optional<std::string>& partstat) {
  if (partstat == "NEEDS-ACTION") return "needsAction";
  if (partstat == "TENTATIVE") return "tentative";
  if (partstat == "ACCEPTED") return "accepted";
  if (partstat == "DECLINED") return "declined";
  return std::nullopt;
}

// Timed values go through the same placing as the body, then to UTC: 09:00 on 1 July in
// Europe/Berlin and 07:00Z that day share a key. A value that cannot be parsed is its own key and
// matches only identical text. An all-day key is the date alone.
std::string instant_key(std::string_view value, bool all_day, const std::optional<std::string>& zone) {
  if (all_day) return std::string(value.substr(0, 10));
  const Json placed = gjson(value, false, zone, std::nullopt);
  if (auto parsed = config::rfc3339::parse(placed.value("dateTime", std::string()))) {
    return config::rfc3339::format_utc(*parsed, false, 0);
  }
  return std::string(value);
}

std::string build_event_body(const EventBodyInput& in) {
  Json body = Json::object();
  // An absent summary is left out, while an absent description or location is sent as null, which
  // clears the field in a patch.
  if (in.summary) body["summary"] = *in.summary;
  body["description"] = in.description ? Json(*in.description) : Json(nullptr);
  body["location"] = in.location ? Json(*in.location) : Json(nullptr);
  body["start"] = gjson(in.dtstart, in.all_day, in.event_timezone, std::nullopt);

  std::string end;
  if (in.dtend && in.all_day) {
    // Google takes the end date of an all-day event as exclusive. If no such end can be worked
    // out, the stored text goes out as it is.
    const auto next = caldav::ical::all_day_exclusive_end(in.dtstart, *in.dtend);
    end = next ? ymd(*next) : *in.dtend;
  } else if (in.dtend) {
    end = *in.dtend;
  } else {
    logging::warn(kMapBodyTarget, "[GCal] event without end (all day: {}); a default end is made", in.all_day);
    if (in.all_day) {
      if (const auto day = body_date(in.dtstart)) {
        // Adding the day on sys_days carries over month ends: 2025-03-31 gives 2025-04-01.
        end = ymd(year_month_day{sys_days{*day} + days(1)});
      } else {
        logging::warn(kMapBodyTarget, "[GCal] all-day start {} unreadable; copied as the end", in.dtstart);
        end = in.dtstart;
      }
    } else {
      // A timed event without an end is sent with zero length.
      end = in.dtstart;
    }
  }
  // The end's wall time is read in event_timezone, like the start; event_end_timezone serves only
  // as its label.
  body["end"] = gjson(end, in.all_day, in.event_timezone, in.event_end_timezone);

  // With none of the three set, "recurrence" is left out altogether; build_master_event_body
  // relies on that to add an empty list.
  if (in.rrule || in.exdate || in.rdate) {
    Json lines = Json::array();
    if (in.rrule) {
      const std::string rule =
          in.all_day ? brimlet::calendar::recur_text::all_day_until::normalize_all_day_rrule_until(*in.rrule, in.event_timezone)
                     : *in.rrule;
      lines.push_back("RRULE:" + rule);
    }
    if (in.exdate) {
      for (auto& l : build_recurrence_props("EXDATE", *in.exdate, in.event_timezone, in.all_day)) lines.push_back(l);
    }
    if (in.rdate) {
      for (auto& l : build_recurrence_props("RDATE", *in.rdate, in.event_timezone, in.all_day)) lines.push_back(l);
    }
    body["recurrence"] = std::move(lines);
  }

  // No attendee text sends an empty list, which in a patch removes the guests. Text that does not
  // parse leaves the member out, so a patch keeps the guests the server has.
  if (!in.attendees_json) {
    body["attendees"] = Json::array();
  } else {
    auto parsed = json_input::parse(*in.attendees_json);
    if (!parsed || !parsed->is_array()) {
      logging::warn(kMapBodyTarget, "[GCal] attendee text did not parse ({}); no attendees sent",
                    parsed ? std::string("not a list") : parsed.error());
    } else {
      Json guests = Json::array();
      for (const auto& a : *parsed) {
        if (!a.is_object()) continue;
        auto text = [&](const char* key) -> std::optional<std::string> {
          const auto it = a.find(key);
          if (it == a.end() || !it->is_string()) return std::nullopt;
          return it->get<std::string>();
        };
        const auto email = text("email");
        // A guest without an address is dropped and the others are still sent.
        if (!email || email->empty()) continue;
        Json g{{"email", *email}};
        if (auto cn = text("cn"); cn && !cn->empty()) g["displayName"] = *cn;
        // The flags are written only when true.
        if (text("role") == "OPT-PARTICIPANT") g["optional"] = true;
        if (const auto cutype = text("cutype"); cutype == "ROOM" || cutype == "RESOURCE") g["resource"] = true;
        if (auto status = partstat_to_response_status(text("partstat"))) g["responseStatus"] = *status;
        if (const auto it = a.find("additional_guests"); it != a.end() && it->is_number_integer()) {
          g["additionalGuests"] = it->get<std::int64_t>();
        }
        if (auto comment = text("comment"); comment && !comment->empty()) g["comment"] = *comment;
        if (auto id = text("provider_id"); id && !id->empty()) g["id"] = *id;
        guests.push_back(std::move(g));
      }
      body["attendees"] = std::move(guests);
    }
  }

  // Unset reminders mean the calendar's defaults; an empty list is different and turns them off,
  // with "useDefault" false and no overrides.
  if (!in.reminders) {
    body["reminders"] = Json{{"useDefault", true}};
  } else {
    Json overrides = Json::array();
    for (const auto& r : *in.reminders) {
      // Seconds before the start are negative, so -900 gives 15 minutes. Part minutes are cut (-90
      // gives 1), a reminder after the start becomes 0, and the upper limit is 28 days.
      const std::int64_t minutes = std::clamp<std::int64_t>(-r.seconds / 60, 0, 40320);
      overrides.push_back(Json{{"method", r.method.empty() ? "popup" : r.method}, {"minutes", minutes}});
    }
    body["reminders"] = Json{{"useDefault", false}, {"overrides", std::move(overrides)}};
  }

  // Stays null when there is no colour or it cannot be read, so the member is always sent.
  Json color_id = nullptr;
  if (in.color) {
    if (auto exact = palette_color_id(*in.color)) {
      color_id = *exact;
    } else if (const auto rgb = parse_hex_rgb(*in.color)) {
      // Picks the palette entry with the smallest squared RGB distance; the strict comparison
      // gives a tie to the lower id. Both dereferences need palette_colour to return a six-digit
      // hex colour for every id from 1 to 11.
      long best = std::numeric_limits<long>::max();
      for (int id = 1; id <= 11; ++id) {
        const auto p = parse_hex_rgb(*palette_colour(std::to_string(id)));
        const long d = static_cast<long>(p->red - rgb->red) * (p->red - rgb->red) +
                       static_cast<long>(p->green - rgb->green) * (p->green - rgb->green) +
                       static_cast<long>(p->blue - rgb->blue) * (p->blue - rgb->blue);
        if (d < best) {
          best = d;
          color_id = std::to_string(id);
        }
      }
    }
  }
  body["colorId"] = std::move(color_id);
  // Any other classification, or none, is sent as "default".
  body["visibility"] = in.classification == "CONFIDENTIAL" ? "confidential"
                       : in.classification == "PRIVATE"    ? "private"
                                                           : "default";
  body["transparency"] = in.transp == "TRANSPARENT" ? "transparent" : "opaque";
  return body.dump();
}

// The explicit empty list makes a patch remove a recurrence the server still has; leaving the
// member out would keep it.
std::string build_master_event_body(const EventBodyInput& input) {
  Json body = Json::parse(build_event_body(input));
  if (!body.contains("recurrence")) body["recurrence"] = Json::array();
  return body.dump();
}

// Copies members by presence, so a null "colorId" survives the cut and still clears the colour.
// Text that is not a JSON object comes back unchanged.
std::string attendee_copy_patch_body(std::string_view text) {
  auto body = json_input::parse(text);
  if (!body || !body->is_object()) return std::string(text);
  Json cut = Json::object();
  for (const char* key : {"reminders", "colorId", "transparency"}) {
    if (const auto it = body->find(key); it != body->end()) cut[key] = *it;
  }
  return cut.dump();
}

// The status alone is not enough, as a 403 can have other causes; the reason is searched for in
// the message, so it must carry the answer's text.
bool is_forbidden_for_non_organizer(const GmailError& error) {
  return error.kind() == GmailError::Kind::http && error.status() == 403 &&
         error.message().find("forbiddenForNonOrganizer") != std::string::npos;
}

}  // namespace brimlet::gmail::calendar::map

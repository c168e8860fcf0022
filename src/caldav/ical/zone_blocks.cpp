#include "caldav/ical/zone_blocks.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "ascii/ascii.h"
#include "caldav/ical/reader.h"
#include "calendar/tz/zone.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

// One content line: its physical lines as written (without line ends) and their unfolded join.
struct Line {
  std::size_t offset = 0;  // where its first physical line starts in the text
  std::vector<std::string_view> physical;
  std::string unfolded;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !lines.empty()) {
      lines.back().physical.push_back(piece);
      lines.back().unfolded.append(piece.substr(1));
    } else {
      lines.push_back({at, {piece}, std::string(piece)});
    }
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

// A component's first or last line as the reader tells them: "BEGIN;X=1:VEVENT" marks nothing, and a block cut
// elsewhere than the reader cuts it would carry other lines along.
bool opens(const Line& line) { return line.unfolded.size() > 6 && ascii::ieq(line.unfolded.substr(0, 6), "BEGIN:"); }
bool closes(const Line& line) { return line.unfolded.size() > 4 && ascii::ieq(line.unfolded.substr(0, 4), "END:"); }

bool is_marker(const Line& line, std::string_view marker) {
  return ascii::upper(ascii::trim(line.unfolded)) == marker;
}

std::string upper_name(std::string_view line) { return ascii::upper(line.substr(0, line.find_first_of(";:"))); }

// Whether a block copied into a text reads there as one VTIMEZONE of that TZID with rules: a server's broken block
// would otherwise break the resource it is copied into.
bool sound_block(const std::string& block, std::string_view tzid) {
  std::string error;
  const auto calendar = read_calendar("BEGIN:VCALENDAR\r\n" + block + "END:VCALENDAR\r\n", error);
  if (!calendar || !calendar->properties.empty() || calendar->components.size() != 1) return false;
  const Component& zone = calendar->components.front();
  const Property* id = zone.single_prop("TZID");
  if (zone.kind != "VTIMEZONE" || id == nullptr || ascii::trim(id->value) != tzid) return false;
  return std::any_of(zone.components.begin(), zone.components.end(),
                     [](const Component& c) { return c.kind == "STANDARD" || c.kind == "DAYLIGHT"; });
}


// The value of a property line: what follows the first ':' outside quotes.
std::string_view value_of(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  return {};
}

// Each line outside the VTIMEZONE blocks that names a zone, with that zone's TZID.
template <typename OnLine>
void for_each_zoned_line(const std::vector<Line>& lines, OnLine&& on_line) {
  int zone_depth = 0;
  for (const auto& line : lines) {
    if (is_marker(line, "BEGIN:VTIMEZONE") || (zone_depth > 0 && opens(line))) {
      ++zone_depth;
      continue;
    }
    if (zone_depth > 0) {
      if (closes(line)) --zone_depth;
      continue;
    }
    if (auto tzid = tzid_parameter(line.unfolded)) on_line(line, std::move(*tzid));
  }
}

// The earliest year each TZID's times name outside the VTIMEZONE blocks: the zone's rules from then on are what
// the text needs.
std::map<std::string, int, std::less<>> first_years(const std::vector<Line>& lines) {
  std::map<std::string, int, std::less<>> years;
  for_each_zoned_line(lines, [&](const Line& line, std::string tzid) {
    std::string_view values = value_of(line.unfolded);
    while (!values.empty()) {
      const std::string_view value = ascii::trim(values.substr(0, values.find(',')));
      int year = 0;
      bool digits = value.size() >= 4;
      for (std::size_t i = 0; digits && i < 4; ++i) {
        digits = value[i] >= '0' && value[i] <= '9';
        if (digits) year = year * 10 + (value[i] - '0');
      }
      if (digits) {
        const auto [it, fresh] = years.emplace(tzid, year);
        if (!fresh) it->second = std::min(it->second, year);
      }
      const auto comma = values.find(',');
      values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    }
  });
  return years;
}

// The same for a block of the zone database, once per block text: reading it again cost three times the writing
// of the event it goes with.
bool sound_database_block(const std::string& block, std::string_view tzid) {
  static std::mutex mutex;
  static auto* known = new std::set<std::string, std::less<>>();
  {
    std::lock_guard lock(mutex);
    if (known->contains(block)) return true;
  }
  if (!sound_block(block, tzid)) return false;
  std::lock_guard lock(mutex);
  if (known->size() < 1024) known->insert(block);  // the database has some six hundred zones
  return true;
}

// The VTIMEZONE blocks of a text by TZID (the first of a TZID), each as CRLF lines.
std::map<std::string, std::string, std::less<>> blocks_of(const std::vector<Line>& lines) {
  std::map<std::string, std::string, std::less<>> blocks;
  std::optional<std::string> block, tzid;
  int depth = 0;
  for (const auto& line : lines) {
    if (!block) {
      if (is_marker(line, "BEGIN:VTIMEZONE")) {
        block.emplace();
        tzid.reset();
        depth = 0;
      } else {
        continue;
      }
    }
    for (const auto physical : line.physical) {
      block->append(physical);
      block->append("\r\n");
    }
    if (opens(line)) ++depth;
    if (depth == 1 && !tzid && upper_name(line.unfolded) == "TZID") {
      if (const auto colon = line.unfolded.find(':'); colon != std::string::npos)
        tzid = std::string(ascii::trim(std::string_view(line.unfolded).substr(colon + 1)));
    }
    if (closes(line) && --depth == 0) {
      if (tzid && !tzid->empty()) blocks.emplace(*tzid, std::move(*block));
      block.reset();
    }
  }
  return blocks;
}

}  // namespace

std::optional<std::string> tzid_parameter(std::string_view line) {
  std::size_t at = line.find_first_of(";:");
  while (at != std::string_view::npos && at < line.size() && line[at] == ';') {
    std::size_t end = at + 1;
    bool quoted = false;
    while (end < line.size() && (quoted || (line[end] != ';' && line[end] != ':'))) {
      if (line[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view param = line.substr(at + 1, end - at - 1);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii::ieq(ascii::trim(param.substr(0, eq)), "TZID")) {
      std::string_view value = param.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

std::vector<std::string> used_tzids(std::string_view text) {
  std::vector<std::string> used;
  for_each_zoned_line(lines_of(text), [&](const Line&, std::string tzid) {
    if (std::find(used.begin(), used.end(), tzid) == used.end()) used.push_back(std::move(tzid));
  });
  return used;
}

std::string with_zone_blocks(std::string text, const std::vector<std::string_view>& sources) {
  const std::vector<std::string> used = used_tzids(text);
  if (used.empty()) return text;
  const std::vector<Line> lines = lines_of(text);
  const auto own = blocks_of(lines);
  const auto years = first_years(lines);
  std::vector<std::map<std::string, std::string, std::less<>>> offered;
  offered.reserve(sources.size());
  for (const auto source : sources) offered.push_back(blocks_of(lines_of(source)));

  std::string added;
  for (const auto& tzid : used) {
    if (own.contains(tzid)) continue;
    const auto from_source = [&]() -> std::optional<std::string> {
      for (const auto& blocks : offered) {
        const auto it = blocks.find(tzid);
        if (it == blocks.end()) continue;
        if (sound_block(it->second, tzid)) return it->second;
        logging::warn(kTarget, "[iCal VTIMEZONE] 읽히지 않는 VTIMEZONE 블록 — 건너뜀 tzid={}", tzid);
      }
      return std::nullopt;
    }();
    std::optional<int> from_year;
    if (const auto year = years.find(tzid); year != years.end()) from_year = year->second;
    auto block = from_source ? from_source : calendar::tz::vtimezone_block(tzid, from_year);
    if (block && !block->ends_with("\r\n")) *block += "\r\n";
    if (block && (from_source || sound_database_block(*block, tzid))) {
      added += *block;
    } else {
      logging::warn(kTarget, "[iCal VTIMEZONE] 규칙을 모르는 TZID — VTIMEZONE 없이 씀 tzid={}", tzid);
    }
  }
  if (added.empty()) return text;
  // Before the first component, else before the calendar's end.
  std::optional<std::size_t> at;
  bool in_calendar = false;
  for (const auto& line : lines) {
    if (!in_calendar) {
      in_calendar = is_marker(line, "BEGIN:VCALENDAR");
      continue;
    }
    if (opens(line) || is_marker(line, "END:VCALENDAR")) {
      at = line.offset;
      break;
    }
  }
  if (!at) {
    logging::warn(kTarget, "[iCal VTIMEZONE] VCALENDAR 가 없는 텍스트 — VTIMEZONE 을 넣을 곳 없음 len={}", text.size());
    return text;
  }
  text.insert(*at, added);
  return text;
}

}  // namespace brimlet::caldav::ical

/*
 * Produces, collects and moves the VALARM blocks of to-dos as plain text. Alarm times are read
 * into UTC instants and written as blocks with an absolute trigger; blocks already present in a
 * calendar text are copied out line by line. Both ways give one string per alarm with CRLF line
 * ends, the form in which the shifting function can take them to move their absolute UTC triggers.
 * Input that cannot be read is skipped or left as it was.
 */
#include "caldav/ical/todo_valarm_blocks.h"

#include "ascii/ascii.h"
#include "caldav/ical/alarms.h"
#include "caldav/ical/line_walk.h"
#include "caldav/ical/text_input.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";
}

namespace {

// "YYYYMMDDTHHMMSS" with an optional "Z": the lenient date-time reader also drops signs and separators, which
// would read "-0001-01-01T00:00:00" as the year 1.
bool compact_shape(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  // The length is tested first, which makes the look at index 8 valid.
  if (text.size() != 15 || text[8] != 'T') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

}  // namespace

// Tries the readings from strict to lenient and keeps the first that succeeds; 20240506T090000 is
// reached only by the compact one.
std::optional<std::chrono::sys_seconds> todo_alarm_instant(std::string_view raw) {
  const std::string_view text = line_walk::trim(raw);
  std::optional<config::rfc3339::Instant> instant = config::rfc3339::parse(text);
  // A floating date-time is taken as UTC, in the separated form as in the compact one.
  if (!instant && !text.empty() && ascii::to_upper(text.back()) != 'Z')
    instant = config::rfc3339::parse(std::string(text) + "Z");
  if (!instant && compact_shape(text)) {
    if (const auto compact = parse_datetime_input(text))
      instant = std::chrono::time_point_cast<config::rfc3339::Instant::duration>(
          std::chrono::sys_seconds{compact->wall.time_since_epoch()});
  }
  // The range is checked before the fraction of a second is dropped, so a value just past the
  // latest instant is not rounded back into range.
  if (!instant || *instant < config::rfc3339::kEarliest || *instant > config::rfc3339::kLatest) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*instant);
}

// Blank entries are passed over silently and unreadable ones with a warning, so the result may be
// shorter than the input and positions need not match.
std::vector<std::string> build_todo_valarm_blocks(const std::vector<std::string>& alarm_times) {
  std::vector<std::string> blocks;
  for (const auto& raw : alarm_times) {
    if (line_walk::trim(raw).empty()) continue;
    const auto instant = todo_alarm_instant(raw);
    if (!instant) {
      logging::warn(kTarget, "[build_todo_valarm_blocks] 알림 시각 파싱 실패 — skip: {}", raw);
      continue;
    }
    blocks.push_back("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:" + format_compact_utc(*instant) +
                     "\r\nDESCRIPTION:Task Reminder\r\nEND:VALARM\r\n");
  }
  return blocks;
}

std::vector<std::string> extract_todo_valarm_blocks(std::string_view ical) {
  std::vector<std::string> blocks;
  bool in_todo = false;
  // Holds a value only while an alarm inside a VTODO is being copied, which keeps the alarms of
  // events out. A second BEGIN:VALARM before the end starts the block afresh.
  std::optional<std::string> open;
  for (const auto& line : line_walk::lines(ical)) {
    if (ascii::ieq(line, "BEGIN:VTODO")) {
      in_todo = true;
      continue;
    }
    if (ascii::ieq(line, "END:VTODO")) {
      in_todo = false;
      open.reset();  // an alarm left open at the end of its todo is dropped
      continue;
    }
    if (!in_todo) continue;
    if (ascii::ieq(line, "BEGIN:VALARM")) {
      open = std::string("BEGIN:VALARM\r\n");
      continue;
    }
    if (!open) continue;
    if (ascii::ieq(line, "END:VALARM")) {
      *open += "END:VALARM\r\n";
      blocks.push_back(std::move(*open));
      // Needed after the move: a moved-from optional still counts as holding a value, so later
      // lines of the to-do would be appended to it.
      open.reset();
      continue;
    }
    *open += line;
    *open += "\r\n";
  }
  return blocks;
}

namespace {

// One piece of a block (its own line end kept) with an absolute UTC trigger moved.
std::string shifted_piece(std::string_view piece, std::chrono::nanoseconds delta) {
  // The line end is split off and put back later, so CRLF, a bare line feed or none at all
  // survives the rewrite.
  std::string_view body = piece;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  const std::string_view line_end = piece.substr(body.size());
  // Upper case serves the comparisons only; the value is cut from the original text, at the same
  // colon position since the length does not change.
  const std::string upper = ascii::upper(body);
  if (upper.size() < 7 || !upper.starts_with("TRIGGER")) return std::string(piece);
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return std::string(piece);
  const std::string params = upper.substr(0, colon);
  const std::string_view value = line_walk::trim(body.substr(colon + 1));
  if (params.find("TZID") != std::string::npos || !todo_trigger_is_absolute(params, value)) return std::string(piece);
  auto read = parse_datetime_input(value);
  // A floating trigger names no fixed instant and stays as it is.
  if (!read || !read->utc) return std::string(piece);
  using namespace std::chrono;
  // The delta is rounded down to whole seconds, so -1.5 s moves the trigger by -2 s.
  const sys_seconds moved = sys_seconds{read->wall.time_since_epoch()} + floor<seconds>(delta);
  // A delta that leaves the calendar years behind moves nothing rather than writing a year of five digits.
  const int year = static_cast<int>(year_month_day{floor<days>(moved)}.year());
  if (year < 0 || year > 9999) return std::string(piece);
  // The whole line is written anew, with VALUE=DATE-TIME as its only parameter. A delta of 24
  // hours turns 20240506T090000Z into 20240507T090000Z.
  return "TRIGGER;VALUE=DATE-TIME:" + format_compact_utc(moved) + std::string(line_end);
}

}  // namespace

// Returns one block for each block given, in the same order, whether or not a trigger moved.
std::vector<std::string> shift_todo_valarm_absolute_triggers(const std::vector<std::string>& blocks,
                                                              std::chrono::nanoseconds delta) {
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) {
    std::string shifted;
    std::size_t at = 0;
    while (at < block.size()) {
      std::size_t end = block.find('\n', at);
      // The piece includes its line feed, and a last line without one runs to the end of the
      // block, so the joined pieces lose nothing.
      end = end == std::string::npos ? block.size() : end + 1;
      shifted += shifted_piece(std::string_view(block).substr(at, end - at), delta);
      at = end;
    }
    out.push_back(std::move(shifted));
  }
  return out;
}

}  // namespace brimlet::caldav::ical

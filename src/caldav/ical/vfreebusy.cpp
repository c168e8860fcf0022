/*
 * Turns the FREEBUSY lines of an answer into periods. parse_vfreebusy unfolds the text, takes the
 * type from each such line's parameters and splits its value at the commas; fb_period then reads a
 * piece as a start with either an end or a length. A failed piece comes back as none and costs
 * only itself. The lines are taken without checking which component they stand in, so
 * has_vfreebusy is the separate test that tells an answer without busy time from one without the
 * component.
 */
#include "caldav/ical/vfreebusy.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "ascii/ascii.h"
#include "caldav/ical/text_input.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kFreeBusyLog = "brimlet_desktop_lib::caldav::ical::vfreebusy";

std::string_view fb_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<calendar::tz::Instant> fb_instant(std::string_view text) {
  auto parsed = parse_datetime_input(text);
  if (!parsed) return std::nullopt;
  // Takes the wall digits as they are and does not look at the parsed utc mark, so
  // "20250501T090000" and "20250501T090000Z" give the same instant.
  return calendar::tz::Instant{parsed->wall.time_since_epoch()};
}

// "P[nD][T[nH][nM][nS]]" with an optional leading "+"; weeks, years and signs inside are refused.
std::optional<std::chrono::seconds> fb_duration(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!text.starts_with('P')) return std::nullopt;
  text.remove_prefix(1);
  // Digits gather in `value` until a unit letter stores them: "PT1H30M" gives 1 hour and 30
  // minutes, 5400 seconds. A bare "P" passes as zero, which fb_period then refuses as a period
  // without length.
  std::int64_t days = 0, hours = 0, minutes = 0, seconds = 0;
  bool in_time = false, digits = false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Tested before multiplying, since signed overflow would be undefined behaviour.
      if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
      digits = true;
      continue;
    }
    // The "T" is taken once and never after pending digits; it also decides what follows, as D
    // counts only before it and H, M and S only after.
    if (c == 'T' && !in_time && !digits) {
      in_time = true;
      continue;
    }
    if (!digits) return std::nullopt;
    if (!in_time && c == 'D') {
      days = value;
    } else if (in_time && c == 'H') {
      hours = value;
    } else if (in_time && c == 'M') {
      minutes = value;
    } else if (in_time && c == 'S') {
      seconds = value;
    } else {
      return std::nullopt;
    }
    value = 0;
    digits = false;
  }
  // Digits left without a unit, as in "PT15", make the whole length unreadable.
  if (digits) return std::nullopt;
  // Bounded so that the sum cannot overflow: anything this long is not a meeting.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  // Each limit is divided by its unit, so every product stays within 2^40 seconds and the four
  // together within 2^42.
  if (days > kLimit / 86400 || hours > kLimit / 3600 || minutes > kLimit / 60 || seconds > kLimit) return std::nullopt;
  return std::chrono::seconds{days * 86400 + hours * 3600 + minutes * 60 + seconds};
}

std::optional<FreeBusyPeriod> fb_period(std::string_view piece, const std::string& type) {
  const auto text = fb_trim(piece);
  const auto slash = text.find('/');
  // Exactly one slash is accepted: none or a second one refuses the piece.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto start = fb_instant(text.substr(0, slash));
  if (!start) return std::nullopt;
  const auto second = text.substr(slash + 1);
  std::optional<calendar::tz::Instant> end;
  // "-P" is sent to the duration reader on purpose of being refused there, as it accepts no minus
  // sign, instead of being tried as a date-time. "20250501T090000Z/PT1H" ends at 10:00.
  if (!second.empty() && (second.starts_with('P') || second.starts_with("+P") || second.starts_with("-P"))) {
    auto length = fb_duration(second);
    if (!length) return std::nullopt;
    end = *start + *length;
  } else {
    end = fb_instant(second);
  }
  if (!end || *end <= *start) return std::nullopt;
  return FreeBusyPeriod{*start, *end, type};
}

}  // namespace

std::vector<FreeBusyPeriod> parse_vfreebusy(std::string_view body) {
  std::vector<FreeBusyPeriod> out;
  const std::string unfolded = unfold_lines(body);
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() < 8 || !line.starts_with("FREEBUSY")) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const auto value = line.substr(colon + 1);
    std::string type = "BUSY";
    std::string_view params = name;
    const auto first_semicolon = params.find(';');
    params = first_semicolon == std::string_view::npos ? std::string_view{} : params.substr(first_semicolon + 1);
    // The first FBTYPE wins, so ";FBTYPE=busy-tentative" gives "BUSY-TENTATIVE". A parameter
    // without "=" ends the search and leaves the type at BUSY.
    while (!params.empty()) {
      const auto semicolon = params.find(';');
      const auto param = params.substr(0, semicolon);
      params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
      const auto equals = param.find('=');
      if (equals == std::string_view::npos) break;
      if (ascii::upper(param.substr(0, equals)) == "FBTYPE") {
        type = ascii::upper(param.substr(equals + 1));
        break;
      }
    }
    std::string_view pieces = value;
    // Runs at least once and also after a trailing comma, so an empty value or last piece is
    // reported in the log like any other unreadable period.
    while (true) {
      const auto comma = pieces.find(',');
      const auto piece = pieces.substr(0, comma);
      if (auto period = fb_period(piece, type)) {
        out.push_back(std::move(*period));
      } else {
        logging::warn(kFreeBusyLog, "[VFREEBUSY] 잘못된 period 무시: '{}' (line='{}')", piece, line);
      }
      if (comma == std::string_view::npos) break;
      pieces.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool has_vfreebusy(std::string_view body) {
  // Unfolded before the search, so a BEGIN line broken by folding is still found, and put in upper
  // case so that "begin:vfreebusy" counts too.
  const std::string unfolded = ascii::upper(unfold_lines(body));
  return unfolded.find("BEGIN:VFREEBUSY") != std::string::npos;
}

}  // namespace brimlet::caldav::ical

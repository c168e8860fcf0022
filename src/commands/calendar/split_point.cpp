#include "commands/calendar/split_point.h"

#include <fmt/format.h>

#include "config/rfc3339.h"

namespace brimlet::commands::calendar {

std::expected<SplitInstant, std::string> parse_split_at(std::string_view text) {
  // The one reader of every instant a command takes; the blank separator it allows for stored texts is not a form
  // the web UI sends.
  if (text.size() > 10 && text[10] == ' ') return std::unexpected(std::string("input contains invalid characters"));
  const auto instant = config::rfc3339::parse_bounded(text);
  if (!instant) return std::unexpected(std::string("not an RFC 3339 date-time within 0001-01-01 and 9999-12-31 UTC"));
  return std::chrono::floor<std::chrono::milliseconds>(*instant);
}

std::chrono::sys_seconds split_cutoff(SplitInstant at) { return std::chrono::ceil<std::chrono::seconds>(at); }
std::chrono::sys_seconds split_floor(SplitInstant at) { return std::chrono::floor<std::chrono::seconds>(at); }

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace brimlet::commands::calendar

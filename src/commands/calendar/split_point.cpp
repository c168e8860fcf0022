#include "commands/calendar/split_point.h"

#include <fmt/format.h>

namespace brimlet::commands::calendar {
namespace {

bool split_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::expected<SplitInstant, std::string> parse_split_at(std::string_view text) {
  int year, month, day, hour, minute, second;
  const bool shape = split_digits(text, 0, 4, year) && text.size() > 4 && text[4] == '-' &&
                     split_digits(text, 5, 2, month) && text.size() > 7 && text[7] == '-' &&
                     split_digits(text, 8, 2, day) && text.size() > 10 && (text[10] == 'T' || text[10] == 't') &&
                     split_digits(text, 11, 2, hour) && text.size() > 13 && text[13] == ':' &&
                     split_digits(text, 14, 2, minute) && text.size() > 16 && text[16] == ':' &&
                     split_digits(text, 17, 2, second);
  if (!shape) return std::unexpected(std::string("input contains invalid characters"));
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::unexpected(std::string("input is out of range"));
  std::size_t at = 19;
  std::chrono::milliseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t begin = at;
    int scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += std::chrono::milliseconds{(text[at] - '0') * scale};
      scale /= 10;
      ++at;
    }
    if (at == begin) return std::unexpected(std::string("input contains invalid characters"));
  }
  if (at >= text.size()) return std::unexpected(std::string("premature end of input"));
  std::chrono::seconds offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    const bool zone = split_digits(text, at + 1, 2, oh) && text.size() > at + 3 && text[at + 3] == ':' &&
                      split_digits(text, at + 4, 2, om);
    if (!zone || oh > 23 || om > 59) return std::unexpected(std::string("input contains invalid characters"));
    offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  if (at != text.size()) return std::unexpected(std::string("trailing input"));
  const auto wall = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                    std::chrono::seconds{second};
  return SplitInstant{std::chrono::duration_cast<std::chrono::milliseconds>((wall - offset).time_since_epoch()) +
                      fraction};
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

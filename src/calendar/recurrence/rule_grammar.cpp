/*
 * Answers yes or no about a rule's text and keeps no parsed result. rule_in_grammar cuts the text
 * at semicolons and hands each name and value to part_value, which picks the check for that name;
 * list values go through list_of item by item. A Seen object travels along the loop and gathers
 * what can be judged only after the last part, since parts may come in any order. The first
 * failing check ends the walk.
 */
#include "calendar/recurrence/rule_grammar.h"

#include <array>
#include <optional>
#include <set>
#include <string>

#include "ascii/ascii.h"

namespace brimlet::calendar::recurrence {
namespace {

using ascii::upper;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number of `least` to `most` digits and nothing else; none otherwise.
std::optional<long long> digits(std::string_view text, std::size_t least, std::size_t most) {
  // The length test comes before the sum, so with the callers' limits of at most 4 digits the
  // value cannot overflow.
  if (text.size() < least || text.size() > most) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A number of 1 to `most` digits in [low, high], with a sign before it where `signed_allowed`; a signed value's
// magnitude is what the range judges.
bool number_in(std::string_view text, std::size_t most, long long low, long long high, bool signed_allowed) {
  if (signed_allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // The digit limit counts leading zeros: with `most` at 2, "07" passes and "007" does not. A lone
  // sign leaves an empty text, which fails too.
  const auto value = digits(text, 1, most);
  return value && *value >= low && *value <= high;
}

// COUNT and INTERVAL: any number of digits, not zero.
bool positive(std::string_view text) {
  if (text.empty()) return false;
  bool nonzero = false;
  for (char c : text) {
    if (!is_digit(c)) return false;
    // No number is built, so even a value of fifty digits cannot overflow; "007" passes and "000"
    // does not.
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool weekday(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (auto day : kDays) {
    if (upper(text) == day) return true;
  }
  return false;
}

// [+/-]ordwk weekday, the ordinal 1 to 53; a sign only before an ordinal.
bool weekday_num(std::string_view text) {
  // The day is cut from the end because the ordinal's length varies: "-1FR" gives "FR" and "-1",
  // while "+MO" leaves a bare sign and is refused.
  if (text.size() < 2 || !weekday(text.substr(text.size() - 2))) return false;
  const auto ordinal = text.substr(0, text.size() - 2);
  return ordinal.empty() || number_in(ordinal, 2, 1, 53, true);
}

bool leap_year(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// DATE (yyyymmdd, a day the month has) or DATE-TIME (the date, "T", hhmmss, "Z" or nothing; a leap second allowed).
bool end_date(std::string_view text) {
  const auto year = digits(text.substr(0, 4), 4, 4);
  // substr throws when its start lies past the end, so the start is clamped; a short text then
  // yields a piece that digits refuses.
  const auto month = digits(text.substr(std::min<std::size_t>(4, text.size()), 2), 2, 2);
  const auto day = digits(text.substr(std::min<std::size_t>(6, text.size()), 2), 2, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return false;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month was checked above, so the index stays inside the table. For 20240229 the limit is 28
  // + 1; for 19000229 it stays 28.
  const int days = kDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
  if (*day > days) return false;
  if (text.size() == 8) return true;
  // Two digits were read at offset 6 and the length is not 8, so at least one character is left
  // for front().
  auto time = text.substr(8);
  if (time.front() != 'T' && time.front() != 't') return false;
  time.remove_prefix(1);
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) time.remove_suffix(1);
  if (time.size() != 6) return false;
  const auto hour = digits(time.substr(0, 2), 2, 2), minute = digits(time.substr(2, 2), 2, 2),
             second = digits(time.substr(4, 2), 2, 2);
  return hour && minute && second && *hour <= 23 && *minute <= 59 && *second <= 60;
}

// An iana-token or x-name: letters, digits and "-".
bool scale_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// The item check must refuse an empty text itself: "1,,2" and "1," both pass one to it. When no
// comma is left, substr takes the whole rest as the last item.
template <typename Item>
bool list_of(std::string_view text, Item item) {
  while (true) {
    const auto comma = text.find(',');
    if (!item(text.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

struct Seen {
  std::set<std::string> names;
  bool beyond_gregorian = false;  // a leap month or a thirteenth: only in another calendar scale
};

bool part_value(const std::string& name, std::string_view value, Seen& seen) {
  auto range = [](std::size_t most, long long low, long long high, bool signed_allowed) {
    return [=](std::string_view item) { return number_in(item, most, low, high, signed_allowed); };
  };
  if (name == "FREQ") {
    static const std::set<std::string, std::less<>> kFrequencies{"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                                 "WEEKLY",   "MONTHLY",  "YEARLY"};
    return kFrequencies.contains(upper(value));
  }
  if (name == "UNTIL") return end_date(value);
  if (name == "COUNT" || name == "INTERVAL") return positive(value);
  if (name == "BYSECOND") return list_of(value, range(2, 0, 60, false));
  if (name == "BYMINUTE") return list_of(value, range(2, 0, 59, false));
  if (name == "BYHOUR") return list_of(value, range(2, 0, 23, false));
  if (name == "BYDAY") return list_of(value, weekday_num);
  if (name == "BYMONTHDAY") return list_of(value, range(2, 1, 31, true));
  if (name == "BYYEARDAY" || name == "BYSETPOS") return list_of(value, range(3, 1, 366, true));
  if (name == "BYWEEKNO") return list_of(value, range(2, 1, 53, true));
  if (name == "BYMONTH") {
    return list_of(value, [&seen](std::string_view item) {
      // "5L" raises the flag and is then judged as 5. Raising it is no verdict yet, because RSCALE
      // may still follow in a later part.
      if (!item.empty() && (item.back() == 'L' || item.back() == 'l')) {
        seen.beyond_gregorian = true;
        item.remove_suffix(1);
      }
      if (number_in(item, 2, 13, 13, false)) seen.beyond_gregorian = true;
      return number_in(item, 2, 1, 13, false);
    });
  }
  if (name == "WKST") return weekday(value);
  if (name == "RSCALE") return scale_name(value);
  if (name == "SKIP") {
    const auto skip = upper(value);
    return skip == "OMIT" || skip == "BACKWARD" || skip == "FORWARD";
  }
  return false;  // a name neither RFC knows
}

}  // namespace

bool rule_in_grammar(std::string_view rrule) {
  for (unsigned char c : rrule) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  Seen seen;
  while (true) {
    const auto semicolon = rrule.find(';');
    const auto part = rrule.substr(0, semicolon);
    const auto equals = part.find('=');
    // This also refuses an empty rule and a trailing semicolon, since both leave a part with no
    // equals sign.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == part.size()) return false;
    std::string name = upper(part.substr(0, equals));
    if (!part_value(name, part.substr(equals + 1), seen)) return false;
    // insert reports false for a name already present; names are upper-cased first, so "count" and
    // "COUNT" clash. The name is moved away here, after its last use.
    if (!seen.names.insert(std::move(name)).second) return false;
    if (semicolon == std::string_view::npos) break;
    rrule.remove_prefix(semicolon + 1);
  }
  const auto has = [&seen](const char* name) { return seen.names.contains(name); };
  if (!has("FREQ") || (has("UNTIL") && has("COUNT"))) return false;
  return has("RSCALE") || (!has("SKIP") && !seen.beyond_gregorian);
}

}  // namespace brimlet::calendar::recurrence

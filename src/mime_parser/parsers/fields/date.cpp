// Date and Resent-Date (RFC 5322 section 3.3 with the obsolete forms of section 4.3 that real mail carries).
// The field is split into words first (comments, commas and folds separate them; ";" starts over, so trace-like
// text before it is dropped), then the words are read by what they look like: a time, a numeric zone, a zone
// name, a month name, or a number that is the day or the year. What cannot be a date gives Empty.
#include <array>

#include "ascii/ascii.h"
#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

namespace {

constexpr std::size_t kMaxWords = 24;

struct Words {
  std::array<std::string_view, kMaxWords> items;
  std::size_t count = 0;
  void add(std::string_view w) {
    if (!w.empty() && count < kMaxWords) items[count++] = w;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view w, bool (*pred)(char)) {
  if (w.empty()) return false;
  for (char c : w)
    if (!pred(c)) return false;
  return true;
}

std::uint32_t number_of(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

int month_of(std::string_view w) {
  static constexpr std::string_view kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() != 3) return 0;
  for (int m = 0; m < 12; ++m)
    if (ascii_iequal(w, kMonths[m])) return m + 1;
  return 0;
}

struct Zone {
  int minutes = 0;  // signed offset
  bool negative_zero = false;
};

// The obsolete zone names: the North American ones carry their offsets; military letters meant nothing reliable
// and count as -0000 (no zone information).
std::optional<Zone> named_zone(std::string_view w) {
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNames[] = {{"UT", 0},  {"UTC", 0}, {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                     {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : kNames)
    if (ascii_iequal(w, n.name)) return Zone{n.hours * 60, false};
  if (w.size() == 1 && is_alpha(w[0]) && ascii::to_lower(w[0]) != 'j') return Zone{0, true};
  return std::nullopt;
}

// "h:mm" or "h:mm:ss" (a fraction after the seconds is ignored); false when the word is not a time.
bool read_time(std::string_view w, std::uint32_t (&hms)[3]) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t from = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    if (i == from || i - from > 2) return false;
    hms[part] = number_of(w.substr(from, i - from));
    if (i == w.size()) return part >= 1;
    if (w[i] != ':') return part == 2 && w[i] == '.';
    if (part == 2) return false;
    ++i;
  }
  return false;
}

HeaderValue interpret(const Words& words) {
  std::uint32_t hms[3] = {};
  bool have_time = false;
  std::optional<Zone> numeric_zone, name_zone;
  int month = -1;  // -1: no month word; 0: a word where the month belongs that is not a month
  std::uint32_t nums[3] = {};
  std::size_t num_digits[3] = {};
  std::size_t num_count = 0;
  for (std::size_t k = 0; k < words.count; ++k) {
    std::string_view w = words.items[k];
    if (w[0] == '+' || w[0] == '-') {
      std::string_view rest = w.substr(1);
      if (have_time && all_of(rest, is_digit)) {
        // A numeric zone is exactly four digits; "-600" is not an offset of sixty hours.
        if (rest.size() != 4) return HeaderValue();
        std::uint32_t v = number_of(rest);
        int minutes = static_cast<int>(v / 100) * 60 + static_cast<int>(v % 100);
        if (!numeric_zone) numeric_zone = Zone{w[0] == '-' ? -minutes : minutes, w[0] == '-' && minutes == 0};
        continue;
      }
      w = rest;  // an obsolete "1-Jul-2003": the hyphens only separate
      if (w.empty()) continue;
    }
    if (is_digit(w[0]) && w.find(':') != std::string_view::npos) {
      std::uint32_t t[3] = {};
      if (!have_time && read_time(w, t)) {
        have_time = true;
        for (int i = 0; i < 3; ++i) hms[i] = t[i];
      }
      continue;
    }
    if (all_of(w, is_digit)) {
      if (num_count < 3) {
        nums[num_count] = w.size() > 4 ? 0 : number_of(w);
        num_digits[num_count] = w.size();
        ++num_count;
      }
      continue;
    }
    if (all_of(w, is_alpha)) {
      if (month < 0 && num_count <= 1) {
        int m = month_of(w);
        if (m > 0) {
          month = m;
          continue;
        }
        // After the day, a word stands where the month belongs (a month written out in full): month 0.
        if (num_count == 1) {
          month = 0;
          continue;
        }
      }
      if (have_time && !name_zone) name_zone = named_zone(w);
      continue;
    }
  }
  if (!have_time) return HeaderValue();
  std::uint32_t day = 0, mon = 0, year = 0;
  std::size_t year_digits = 0;
  if (month >= 0) {
    if (num_count < 2) return HeaderValue();
    day = nums[0];
    mon = static_cast<std::uint32_t>(month);
    year = nums[1];
    year_digits = num_digits[1];
  } else {
    if (num_count < 3) return HeaderValue();
    day = nums[0];
    mon = nums[1];
    year = nums[2];
    year_digits = num_digits[2];
  }
  if (year_digits > 4 || day > 99 || mon > 99) return HeaderValue();
  if (year_digits <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    year += 1900;
  }
  Zone zone = numeric_zone ? *numeric_zone : name_zone.value_or(Zone{});
  int magnitude = zone.minutes < 0 ? -zone.minutes : zone.minutes;
  DateTime dt;
  dt.year = static_cast<std::uint16_t>(year);
  dt.month = static_cast<std::uint8_t>(mon);
  dt.day = static_cast<std::uint8_t>(day);
  dt.hour = static_cast<std::uint8_t>(hms[0]);
  dt.minute = static_cast<std::uint8_t>(hms[1]);
  dt.second = static_cast<std::uint8_t>(hms[2]);
  dt.zone_hours = static_cast<std::uint8_t>(magnitude / 60);
  dt.zone_minutes = static_cast<std::uint8_t>(magnitude % 60);
  dt.zone_negative = zone.minutes < 0 || zone.negative_zero;
  return HeaderValue(dt);
}

}  // namespace

HeaderValue parse_date(MessageStream& s) {
  Words words;
  std::size_t word_start = 0;
  bool in_word = false;
  int comment = 0;
  bool escaped = false;
  auto end_word = [&]() {
    if (in_word) words.add(s.bytes(word_start, s.offset() - 1));
    in_word = false;
  };
  std::uint8_t ch;
  while (s.next(ch)) {
    if (ch == '\n') {
      end_word();
      if (s.try_next_is_space()) continue;
      return interpret(words);
    }
    if (comment > 0) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '(') {
        ++comment;
      } else if (ch == ')') {
        --comment;
      }
      continue;
    }
    switch (ch) {
      case '(':
        end_word();
        comment = 1;
        break;
      case ' ':
      case '\t':
      case '\r':
      case ',':
        end_word();
        break;
      case ';':
        end_word();
        words = Words{};
        break;
      case '+':
      case '-':
        // A sign starts a word of its own: "10:20:30-0500" is a time and a zone, "1-Jul-2003" three words.
        end_word();
        word_start = s.offset() - 1;
        in_word = true;
        break;
      default:
        if (!in_word) {
          word_start = s.offset() - 1;
          in_word = true;
        }
    }
  }
  // The input ended on the field's last line.
  if (in_word) words.add(s.bytes(word_start, s.offset()));
  return interpret(words);
}

}  // namespace brimlet::mime_parser

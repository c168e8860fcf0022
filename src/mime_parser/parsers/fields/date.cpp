#include "mime_parser/core/builder.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

namespace {

constexpr int kWidth[7] = {2, 2, 4, 2, 2, 2, 4};  // day, month, year, hour, minute, second, zone
constexpr std::uint32_t kPow10[5] = {1, 10, 100, 1000, 10000};
constexpr int kMonthSlot = 1, kHourSlot = 3, kMinuteSlot = 4, kZoneSlot = 6;

int month_of(unsigned char a, unsigned char b) {
  auto l = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  a = l(a);
  b = l(b);
  static constexpr char kMonths[12][3] = {"an", "eb", "ar", "pr", "ay", "un", "ul", "ug", "ep", "ct", "ov", "ec"};
  for (int m = 0; m < 12; ++m)
    if (kMonths[m][0] == a && kMonths[m][1] == b) return m + 1;
  return 0;
}

}  // namespace

HeaderValue parse_date(MessageStream& s) {
  std::uint32_t slots[7] = {};
  int digits[7] = {};
  int idx = 0;
  bool token_start = true, nothing_read = true, negative = false;
  int comment = 0;
  int letters = 0;
  unsigned char l2 = 0, l3 = 0;

  auto reset = [&]() {
    for (int i = 0; i < 7; ++i) slots[i] = digits[i] = 0;
    idx = 0;
    token_start = true;
    nothing_read = true;
    negative = false;
    letters = 0;
    l2 = l3 = 0;
  };
  auto end_token = [&]() {
    if (idx <= kZoneSlot) {
      slots[idx] /= kPow10[kWidth[idx] - digits[idx]];
      ++idx;
    }
    token_start = true;
  };

  std::uint8_t ch;
  bool escaped = false;
  while (s.next(ch)) {
    if (comment > 0) {
      if (ch == '\n') {
        if (!s.try_next_is_space()) break;
        continue;
      }
      if (escaped) {
        escaped = false;
        continue;
      }
      if (ch == '\\') {
        escaped = true;
      } else if (ch == '(') {
        ++comment;
      } else if (ch == ')') {
        --comment;
      }
      continue;
    }
    if (ch >= '0' && ch <= '9') {
      token_start = false;
      nothing_read = false;
      if (idx > kZoneSlot) continue;
      if (digits[idx] < kWidth[idx]) {
        slots[idx] += static_cast<std::uint32_t>(ch - '0') * kPow10[kWidth[idx] - 1 - digits[idx]];
        ++digits[idx];
      }
      continue;
    }
    switch (ch) {
      case '(':
        comment = 1;
        token_start = true;
        break;
      case ' ':
      case '\t':
        if (!nothing_read && !token_start) end_token();
        break;
      case ':':
        if (token_start || nothing_read) break;
        if (idx == kHourSlot || idx == kMinuteSlot) {
          end_token();
        } else {
          token_start = false;
          nothing_read = false;
        }
        break;
      case '+':
        idx = kZoneSlot;
        break;
      case '-':
        idx = kZoneSlot;
        negative = true;
        break;
      case ';':
        reset();
        break;
      case ',':
      case '\r':
        break;
      case '\n':
        if (s.try_next_is_space()) {
          if (!token_start && !nothing_read) end_token();
          break;
        }
        goto done;
      default:
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
          token_start = false;
          if (idx == kMonthSlot) {
            ++letters;
            if (letters == 2) l2 = ch;
            if (letters == 3) l3 = ch;
          }
        }
        break;
    }
  }
done:
  if (idx < kZoneSlot) return HeaderValue();
  DateTime dt;
  std::uint32_t year = slots[2];
  if (year < 50) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  int month = letters == 3 ? month_of(l2, l3) : static_cast<int>(slots[kMonthSlot]);
  dt.year = static_cast<std::uint16_t>(year);
  dt.month = static_cast<std::uint8_t>(month);
  dt.day = static_cast<std::uint8_t>(slots[0]);
  dt.hour = static_cast<std::uint8_t>(slots[3]);
  dt.minute = static_cast<std::uint8_t>(slots[4]);
  dt.second = static_cast<std::uint8_t>(slots[5]);
  dt.zone_hours = static_cast<std::uint8_t>(slots[6] / 100);
  dt.zone_minutes = static_cast<std::uint8_t>(slots[6] % 100);
  dt.zone_negative = negative;
  return HeaderValue(dt);
}

}  // namespace brimlet::mime_parser

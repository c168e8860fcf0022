/*
 * Rewrites phone and date text by shape alone, with no shared state and no error result: input
 * that matches no shape comes back unchanged. The date function tries its shapes in turn, fixing
 * the length before it cuts out parts, and leaves the month and day ranges to one helper. The tel:
 * check stands apart and changes nothing.
 */
#include "contacts/value_forms.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::value_forms {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ranges only, not the length of the month: "02" with "31" passes. The size tests must stay ahead
// of the indexing.
bool month_and_day(std::string_view mm, std::string_view dd) {
  if (!all_digits(mm) || !all_digits(dd) || mm.size() != 2 || dd.size() != 2) return false;
  const int month = (mm[0] - '0') * 10 + (mm[1] - '0');
  const int day = (dd[0] - '0') * 10 + (dd[1] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

std::string phone_number(std::string_view value) {
  // Every scheme in front goes, and the blanks after it, as the reader trims a value: what is shown reads the same
  // when it is written and read again. A scheme with no number after it stays as it was written.
  while (ascii::istarts_with(value, "tel:")) {
    // With "tel: tel:5" the first turn leaves "tel:5" and the second "5".
    const std::string_view rest = mime_parser::mail::trim_ws(value.substr(4));
    if (rest.empty()) break;
    value = rest;
  }
  return std::string(value);
}

std::string event_date(std::string_view value) {
  const auto time = value.find('T');
  // A T starts a time only when a digit follows, so "Tuesday" is returned whole while
  // "19061209T1000" is cut to "19061209".
  if (time != std::string_view::npos && (time + 1 == value.size() || value[time + 1] < '0' || value[time + 1] > '9')) {
    return std::string(value);
  }
  const std::string_view date = value.substr(0, time);
  if (date.size() == 8 && all_digits(date) && month_and_day(date.substr(4, 2), date.substr(6, 2))) {
    return std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" + std::string(date.substr(6, 2));
  }
  if (date.size() == 10 && date[4] == '-' && date[7] == '-' && all_digits(date.substr(0, 4)) &&
      month_and_day(date.substr(5, 2), date.substr(8, 2))) {
    return std::string(date);
  }
  if (date.starts_with("--") && date.size() == 6 && month_and_day(date.substr(2, 2), date.substr(4, 2))) {
    return "--" + std::string(date.substr(2, 2)) + "-" + std::string(date.substr(4, 2));
  }
  if (date.starts_with("--") && date.size() == 7 && date[4] == '-' && month_and_day(date.substr(2, 2), date.substr(5, 2))) {
    return std::string(date);
  }
  return std::string(value);
}

bool fits_tel_uri(std::string_view number) {
  if (number.empty()) return false;
  bool digit = false;
  for (std::size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    if (c >= '0' && c <= '9') {
      // A plus passes only in first place, so "1+2" fails, as does any blank; "()" gets through
      // the loop but fails for want of a digit.
      digit = true;
    } else if (!((c == '+' && i == 0) || c == '-' || c == '.' || c == '(' || c == ')')) {
      return false;
    }
  }
  return digit;
}

}  // namespace brimlet::contacts::value_forms

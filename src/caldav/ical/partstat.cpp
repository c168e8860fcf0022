/*
 * Maps the three answer words to PartstatValue and back, and formats an IcalError as one readable
 * string.
 */
#include "caldav/ical/partstat.h"

namespace brimlet::caldav::ical {

std::expected<PartstatValue, std::string> partstat_from_word(std::string_view word) {
  if (word == "ACCEPTED") return PartstatValue::ACCEPTED;
  if (word == "DECLINED") return PartstatValue::DECLINED;
  if (word == "TENTATIVE") return PartstatValue::TENTATIVE;
  // Words match by exact case, so "accepted" is refused like an unknown word and quoted in the
  // error.
  return std::unexpected("unknown variant `" + std::string(word) +
                         "`, expected one of `ACCEPTED`, `DECLINED`, `TENTATIVE`");
}

std::string_view partstat_word(PartstatValue value) {
  switch (value) {
    case PartstatValue::ACCEPTED: return "ACCEPTED";
    case PartstatValue::DECLINED: return "DECLINED";
    case PartstatValue::TENTATIVE: return "TENTATIVE";
  }
  // Reached only by a value cast from outside the enum's three names.
  return "ACCEPTED";
}

std::string IcalError::debug() const {
  std::string out = kind == Kind::AttendeeNotFound ? "AttendeeNotFound(\"" : "EmptyVevent(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace brimlet::caldav::ical

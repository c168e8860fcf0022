#pragma once
// Reading an invitation's iCalendar text as a test checks it: folded lines joined, the PARTSTAT an address has in
// each VEVENT, the ATTENDEE line of an address.
#include <string>
#include <vector>

namespace brimlet::testing {

inline std::string unfold_ical(const std::string& folded) {
  std::string text;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 3, "\r\n ") == 0 || folded.compare(i, 3, "\r\n\t") == 0) {
      i += 2;
      continue;
    }
    text += folded[i];
  }
  return text;
}

// The PARTSTAT of the address in each VEVENT, in order; "" where its ATTENDEE line has none.
inline std::vector<std::string> partstats_of(const std::string& folded, const std::string& address) {
  const std::string text = unfold_ical(folded);
  std::vector<std::string> out;
  const std::string tail = ":mailto:" + address;
  for (std::size_t at = 0; (at = text.find(tail, at)) != std::string::npos; at += tail.size()) {
    const auto start = text.rfind("ATTENDEE", at);
    const auto line = text.substr(start, at - start);
    const auto p = line.find("PARTSTAT=");
    out.push_back(p == std::string::npos ? "" : line.substr(p + 9, line.find_first_of(";:", p + 9) - p - 9));
  }
  return out;
}

// The first ATTENDEE line (name and parameters) of the address; empty when it has none.
inline std::string attendee_line_of(const std::string& folded, const std::string& address) {
  const std::string text = unfold_ical(folded);
  const auto at = text.find("mailto:" + address);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind("\r\n", at);
  return text.substr(begin + 2, at - begin - 2);
}

}  // namespace brimlet::testing

#pragma once
// Written calendar text without its DTSTAMP line, the one part that follows the clock, so tests compare the rest
// byte for byte.
#include <string>

namespace brimlet::caldav::ical::test {

inline std::string unstamped(std::string text) {
  const auto at = text.find("DTSTAMP:");
  if (at != std::string::npos) text.erase(at, text.find("\r\n", at) + 2 - at);
  return text;
}

// The text without its VTIMEZONE blocks, whose rules come from the machine's zone database.
inline std::string without_zones(std::string text) {
  for (auto at = text.find("BEGIN:VTIMEZONE\r\n"); at != std::string::npos; at = text.find("BEGIN:VTIMEZONE\r\n", at)) {
    const auto end = text.find("END:VTIMEZONE\r\n", at);
    if (end == std::string::npos) break;
    text.erase(at, end + 15 - at);
  }
  return text;
}

}  // namespace brimlet::caldav::ical::test

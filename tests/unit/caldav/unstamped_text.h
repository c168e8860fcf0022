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

}  // namespace brimlet::caldav::ical::test

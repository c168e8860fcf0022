#pragma once
// The events of an imported calendar, as a test or a benchmark puts them on a server: each a small VEVENT of its
// own UID (the summary "Imported <i>" names it), alone in a calendar text or many together in one.
#include <cstdio>
#include <string>

namespace brimlet::testing {

inline std::string imported_vevent(const std::string& uid, int i) {
  char start[32];
  std::snprintf(start, sizeof start, "202701%02dT%02d0000Z", 1 + i % 28, 8 + i % 10);
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + start +
         "\r\nDURATION:PT30M\r\nSUMMARY:Imported " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
}

inline std::string imported_calendar(const std::string& vevents) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Importer//EN\r\n" + vevents + "END:VCALENDAR\r\n";
}

}  // namespace brimlet::testing

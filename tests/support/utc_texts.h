#pragma once
// An instant as the tests write it into iCalendar texts and as the reminder events carry it, computed by hand so
// that an expected value never comes from the program's own formatting.
#include <chrono>
#include <cstdio>
#include <string>

namespace brimlet::testing {

// "YYYYMMDDTHHMMSSZ".
inline std::string compact_utc(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss clock{at - day};
  char text[96];  // room for any value the fields hold, not only a real instant's
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form the store keeps instants in.
inline std::string dashed_utc(std::chrono::sys_seconds at) {
  const std::string c = compact_utc(at);
  return c.substr(0, 4) + "-" + c.substr(4, 2) + "-" + c.substr(6, 2) + "T" + c.substr(9, 2) + ":" + c.substr(11, 2) +
         ":" + c.substr(13, 2) + "Z";
}

// "YYYY-MM-DDTHH:MM:SS+00:00", the reminder events' form.
inline std::string fired_utc(std::chrono::sys_seconds at) {
  std::string out = dashed_utc(at);
  out.pop_back();
  return out + "+00:00";
}

}  // namespace brimlet::testing

#pragma once
// One organisation unit: its code and the name the web UI shows for the unit's shared calendars.
#include <string>

namespace brimlet::ou_calendar::models {

struct OuListItem {
  std::string ou;
  std::string ou_name;
  friend bool operator==(const OuListItem&, const OuListItem&) = default;
};

}  // namespace brimlet::ou_calendar::models

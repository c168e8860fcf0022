#pragma once
// What the reminder pass's kept readings of the store were made against: each account's count of event writes (the
// counter the events table's triggers keep), the calendars switched on, and the local zone that floating times are
// placed in. A reading is made again once any of them differs.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

struct StoreSeen {
  std::map<std::string, std::int64_t> writes;
  std::vector<std::string> calendars_on;
  std::string zone;
  bool operator==(const StoreSeen&) const = default;
};

std::expected<StoreSeen, std::string> read_store_seen(db::Connection& conn);

}  // namespace brimlet::calendar::reminders

#pragma once
// The calendar's store functions answer a database failure as its text: one helper for all of them.
#include <expected>
#include <string>

#include "db/sqlite.h"

namespace brimlet::calendar {

inline std::unexpected<std::string> fail(const db::DbError& error) { return std::unexpected(error.text()); }

}  // namespace brimlet::calendar

#pragma once
// Whether an account has a CalDAV server at all: its applied provisioning configuration names one.
#include <asio/awaitable.hpp>

#include <string>

#include "db/pool.h"

namespace brimlet::calendar::sync {

// `tag`: the caller's log tag without brackets.
asio::awaitable<bool> has_caldav_capability(db::pool::PoolHandle pool, std::string account_id, std::string tag);

}  // namespace brimlet::calendar::sync

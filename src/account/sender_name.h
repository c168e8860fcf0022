#pragma once
// The per-account sender name the user may set (settings key "accountSenderName"). Callers fall back to the
// account's display name when it answers none.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::account::sender_name {

// Never fails: a failed lookup is logged and answers none. A value with no visible character answers none; any
// other string is answered exactly as stored.
asio::awaitable<std::optional<std::string>> load_sender_name_setting(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::account::sender_name

#pragma once
// The label map of an account read from its stored folders: every server folder's full path (a Gmail label id,
// or the all-mail sentinel) to its folder id.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

// A failed read is a storage error.
asio::awaitable<std::expected<LabelMap, SyncError>> load_label_map(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::sync::gmail_provider

#pragma once
// The account's Gmail sync values in the settings scope "account:<id>": the history cursor, the first window's
// snapshot and the older re-check's position. All are written through the internal path (no size cap; never
// synced), in the same JSON format as any setting.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "sync/gmail_provider/cursors.h"
#include "sync/sync_error.h"

namespace brimlet::sync::gmail_provider {

using provider::SyncError;

// "[<code>] <message>" of a settings failure, as a storage error.
SyncError settings_sync_error(const error::IpcError& error);

// A JSON string value of the key; anything else (absent, a number, null) counts as none.
asio::awaitable<std::expected<std::optional<std::string>, SyncError>> read_text_value(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string_view key);
asio::awaitable<std::expected<void, SyncError>> write_text_value(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string_view key, std::string value);
asio::awaitable<std::expected<void, SyncError>> remove_value(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string_view key);

// The cursor as a JSON string, logged on success.
asio::awaitable<std::expected<void, SyncError>> commit_cursor(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string history_id);
// The run's failures into the ledger first, then the cursor: a message that failed in the span the cursor leaves
// behind is either in the ledger or the cursor did not move.
asio::awaitable<std::expected<void, SyncError>> settle_and_commit_cursor(db::pool::PoolHandle pool,
                                                                         std::string account_id,
                                                                         std::string history_id,
                                                                         std::vector<std::string> failed);

// None (absent or JSON null) when no walk is pending; an undecodable value is "gmailOlderRecheckCursor parse
// failed: <reason>".
asio::awaitable<std::expected<std::optional<OlderRecheckCursor>, SyncError>> load_older_recheck(
    db::pool::PoolHandle pool, std::string account_id);
// JSON null for none.
asio::awaitable<std::expected<void, SyncError>> save_older_recheck(db::pool::PoolHandle pool, std::string account_id,
                                                                   std::optional<OlderRecheckCursor> cursor);

}  // namespace brimlet::sync::gmail_provider

#pragma once
// The account's stored organisation-unit list (always the whole list of the last fetch) and its sync row.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "ou_calendar/models.h"

namespace brimlet::ou_calendar::storage {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct SyncRow {
  std::optional<std::string> etag;
  std::optional<std::string> synced_at;
};

asio::awaitable<Result<std::optional<SyncRow>>> read_sync(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id, std::string synced_at,
                                         std::optional<std::string> etag);
// After a 304: only the time.
asio::awaitable<Result<void>> touch_sync(db::pool::PoolHandle pool, std::string account_id, std::string synced_at);
// The account's list replaced in one transaction.
asio::awaitable<Result<void>> upsert_ous(db::pool::PoolHandle pool, std::string account_id,
                                         std::vector<models::OuListItem> items);
asio::awaitable<Result<std::vector<models::OuListItem>>> read_ous(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::ou_calendar::storage

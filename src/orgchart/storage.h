#pragma once
// The stored organisation chart: one snapshot in five tables under one sync row naming its account. Free
// functions over the pool; no state, no locks (the synchronisation is the only writer and runs single-flight).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "orgchart/models.h"

namespace brimlet::orgchart::storage {

template <typename T>
using Result = std::expected<T, error::IpcError>;

asio::awaitable<Result<std::optional<models::SyncRow>>> read_sync(db::pool::PoolHandle pool);
asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id,
                                         std::optional<std::string> etag, std::string synced_at);
asio::awaitable<Result<void>> touch_synced_at(db::pool::PoolHandle pool, std::string synced_at);
asio::awaitable<Result<void>> purge_all_including_sync(db::pool::PoolHandle pool);
asio::awaitable<Result<void>> purge_all_except_sync(db::pool::PoolHandle pool);

// Replaces the whole snapshot in one transaction (the deletions included), so that a failed replacement keeps the
// former chart; the sync row is the caller's to write afterwards.
asio::awaitable<Result<void>> upsert_snapshot(db::pool::PoolHandle pool, std::vector<models::OrgChartDepartment> departments,
                                              std::vector<models::OrgChartUser> users,
                                              std::vector<models::OrgChartIdName> job_titles,
                                              std::vector<models::OrgChartIdName> job_positions);
asio::awaitable<Result<std::optional<models::OrgChartSnapshot>>> read_snapshot(db::pool::PoolHandle pool);

// The chart user whose account or any stored address equals the trimmed, lower-cased text; none for an empty one.
asio::awaitable<Result<std::optional<models::OrgChartUser>>> find_user_by_email(db::pool::PoolHandle pool,
                                                                                std::string email);

}  // namespace brimlet::orgchart::storage

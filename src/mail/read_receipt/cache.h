#pragma once
// The two local caches of final read-receipt answers, each kept 30 days: the statistics of a tracked send every
// recipient has read (per account and Message-ID, as the page passed it), and the receipts the service confirmed
// as reported. Single autocommitted statements on the pool; cache trouble never fails a command.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/read_receipt/models.h"

namespace brimlet::mail::read_receipt::cache {

inline constexpr std::int64_t kCacheTtlMs = 2'592'000'000;  // 30 days

// Wall-clock milliseconds since 1970; 0 before it.
std::int64_t now_ms();

// A row at most 30 days old (or dated in the future) is fresh.
constexpr bool is_fresh(std::int64_t cached_at, std::int64_t now) { return now - cached_at <= kCacheTtlMs; }

// A fresh, readable row; a stale or unreadable one is deleted and counts as none.
asio::awaitable<db::DbResult<std::optional<models::SendStatusResponse>>> get_cached_status(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::int64_t now);
asio::awaitable<db::DbResult<void>> delete_cached_status(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string message_id);
asio::awaitable<db::DbResult<void>> put_cached_status(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string message_id, std::string payload,
                                                      std::int64_t cached_at);

struct CachedReport {
  std::optional<std::string> first_reported_at;
};
asio::awaitable<db::DbResult<std::optional<CachedReport>>> get_cached_report(db::pool::PoolHandle pool,
                                                                             std::string receipt_id, std::int64_t now);
asio::awaitable<db::DbResult<void>> put_cached_report(db::pool::PoolHandle pool, std::string receipt_id,
                                                      std::optional<std::string> first_reported_at,
                                                      std::int64_t cached_at);

}  // namespace brimlet::mail::read_receipt::cache

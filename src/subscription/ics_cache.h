#pragma once
// The feed cache: per subscription the last feed text, the validators of the next conditional request, when the
// feed's server was last reached and the feed's time zone. These are this device's own and never synced: written
// into the synced settings they would mark the array changed at every refresh.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::subscription::ics_cache {

// A stored copy is fresh for 30 days after the last contact.
inline constexpr std::int64_t kLifetimeMs = 2'592'000'000;

template <typename T>
using CacheResult = std::expected<T, error::IpcError>;

struct CachedIcs {
  std::string subscription_id;
  std::string ics_text;
  std::int64_t fetched_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> timezone;
};

struct Bookkeeping {
  std::int64_t fetched_at = 0;
  std::optional<std::string> timezone;
};

asio::awaitable<CacheResult<void>> upsert(db::pool::PoolHandle pool, std::string subscription_id, std::string ics_text,
                                          std::int64_t fetched_at, std::optional<std::string> etag,
                                          std::optional<std::string> last_modified,
                                          std::optional<std::string> timezone);
asio::awaitable<CacheResult<void>> remove(db::pool::PoolHandle pool, std::string subscription_id);
asio::awaitable<CacheResult<std::optional<CachedIcs>>> read(db::pool::PoolHandle pool, std::string subscription_id);
// After a 304: the times renewed, text and validators kept; a missing row stays missing.
asio::awaitable<CacheResult<void>> touch(db::pool::PoolHandle pool, std::string subscription_id, std::int64_t now_ms);
asio::awaitable<CacheResult<std::map<std::string, Bookkeeping>>> bookkeeping(db::pool::PoolHandle pool);
// Rows whose copy expired before `now_ms`.
asio::awaitable<CacheResult<void>> purge_expired(db::pool::PoolHandle pool, std::int64_t now_ms);

}  // namespace brimlet::subscription::ics_cache

namespace brimlet::subscription::manager {

// UTC with "+00:00", milliseconds only when not zero; the epoch for a value out of range.
std::string rfc3339_from_millis(std::int64_t millis);
// The inverse for RFC 3339 texts with any offset; none when the text is not one.
std::optional<std::int64_t> millis_from_rfc3339(std::string_view text);

}  // namespace brimlet::subscription::manager

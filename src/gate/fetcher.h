#pragma once
// The notice document: a conditional GET with the cached ETag under a 4 s budget, the device-local copy in the
// settings store, and the choice of the text to decide on. Every failure falls back to the cached copy.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "db/pool.h"
#include "rt/clock.h"

namespace brimlet::gate {

inline constexpr std::size_t kCacheLimitBytes = 15 * 1024;

struct GateCache {
  std::optional<std::string> etag, body, dont_show_key, dont_show_day;
};

namespace store {
asio::awaitable<GateCache> load(db::pool::PoolHandle pool);
}

namespace fetcher {
struct Fresh {
  std::string body;
  std::optional<std::string> etag;
};
struct NotModified {};
struct Failed {};
using NoticeFetchOutcome = std::variant<Fresh, NotModified, Failed>;

// One conditional GET (the caller bounds it with the budget).
asio::awaitable<NoticeFetchOutcome> fetch(std::string url, std::optional<std::string> etag);
}  // namespace fetcher

// The text to decide on (fresh, else cached), after caching a fresh body; none without one.
asio::awaitable<std::optional<std::string>> obtain_notice_text(db::pool::PoolHandle pool, const GateCache& cache,
                                                              rt::Clock& clock = rt::system_clock());

}  // namespace brimlet::gate

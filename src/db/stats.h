#pragma once
// Planner statistics, refreshed at every start with a bounded ANALYZE so the planner does not work on defaults, and
// again whenever the mail store has grown or shrunk a few times over since they were taken: a store that grew from
// nothing to ten thousand messages in its first minutes must not keep figures that call its tables empty.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::db::stats {

inline constexpr std::uint32_t kAnalysisLimit = 400;

// The tables that hold a row (or a few) per stored message or folder membership.
inline constexpr std::array<std::string_view, 8> kMailStoreTables{
    "messages",    "message_bridge",       "message_references", "message_bodies",
    "attachments", "messages_fts_content", "search_thread_keys", "fts_body_pending"};
// Figures taken on a store of fewer messages tell the planner nothing it can use once mail arrives (an empty
// store's partial indexes are recorded as holding no row, so every plan through them looks free): they are not
// kept, and the planner keeps its defaults, which assume a large table, until the store reaches this size.
inline constexpr std::int64_t kMinAnalysedMessages = 1000;
// A store this many times larger or smaller than when its statistics were taken is analysed again.
inline constexpr std::int64_t kChangeFactor = 4;

asio::awaitable<void> refresh(pool::PoolHandle pool);

// Whether a store of `now` messages whose statistics describe `analysed` messages (0: none kept) is due a new
// analysis.
bool refresh_due(std::int64_t analysed, std::int64_t now);
// The number of messages the kept statistics describe; 0 when none are kept.
DbResult<std::int64_t> analysed_messages(Connection& conn);
// After an ANALYZE on the connection: drops the mail store's figures when it holds fewer messages than
// kMinAnalysedMessages. Returns whether it dropped them.
DbResult<bool> forget_small_store_statistics(Connection& conn);
// Compares the store with its statistics and, when due, analyses it again (a background writer, bounded like the
// start-up run) and has every pooled connection load the result on its next use. Absorbs its failures (logged).
// Returns whether it analysed.
asio::awaitable<bool> refresh_if_store_changed(pool::PoolHandle pool);
// refresh_if_store_changed on the executor, off the caller's path. A call while one runs for the same database is
// dropped: callers call after each bulk write, so the next write's call looks again.
void refresh_in_background(const asio::any_io_executor& executor, pool::PoolHandle pool);
void log_messages_stat1(Connection& conn, std::string_view label);
// The largest row estimate of the table over its stat rows, or "?".
std::string stat1_row_counts(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view table);
std::optional<std::int64_t> stat_row_count(std::string_view stat);

}  // namespace brimlet::db::stats

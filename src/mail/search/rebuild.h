#pragma once
// The two bulk passes over the search index: a rebuild of one account or of all (on request, with progress), and
// the start-up backfill that indexes only what is missing.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::search {

struct FtsRebuildResult {
  std::int64_t total = 0;
  std::int64_t indexed = 0;
  std::int64_t took_ms = 0;
};
void to_json(nlohmann::ordered_json& out, const FtsRebuildResult& result);

// Receives each "fts:rebuild_progress" payload; the command sends it to every window.
using ProgressEmitter = std::function<void(const nlohmann::json& payload)>;

inline constexpr std::size_t kRebuildBatch = 500;
// Messages indexed per write transaction of a rebuild.
inline constexpr std::size_t kWriteChunk = 25;
// Content rows go in transactions of at most this many rows, each through the background admission gate, so a
// foreground write waits for one small delete at most.
inline constexpr std::size_t kDeleteBatch = 500;

// A second rebuild waits until the first has finished.
asio::awaitable<std::expected<FtsRebuildResult, std::string>> rebuild_fts_index_with_batch(
    db::pool::PoolHandle pool, std::optional<ProgressEmitter> emit, std::optional<std::string> account_id,
    std::size_t batch_size);

// True while a rebuild runs: it merges the index in its own steps and others keep out of its way.
bool fts_rebuild_running() noexcept;

asio::awaitable<std::expected<bool, db::DbError>> repair_fts_message_once(db::pool::PoolHandle pool,
                                                                          std::string message_id);
asio::awaitable<std::expected<std::int64_t, std::string>> repair_missing_fts(db::pool::PoolHandle pool);
// The detached start-up task: runs the backfill and logs its end.
asio::awaitable<void> run_startup_fts_backfill(db::pool::PoolHandle pool);

}  // namespace brimlet::mail::search

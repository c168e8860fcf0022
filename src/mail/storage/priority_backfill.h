#pragma once
// The store side of the priority backfill: which folder and messages to examine next, and recording what was
// found. Both writes are guarded by the message still being at the examined folder and UID.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

struct PriorityBatch {
  std::string folder_id;
  std::vector<std::pair<std::string, std::int64_t>> targets;  // (message id, UID), newest first
};

struct PriorityUpdate {
  std::string message_id;
  std::int64_t uid = 0;
  std::optional<std::string> priority;
};

struct ExaminedEntry {
  std::string message_id;
  std::int64_t uid = 0;
};

asio::awaitable<std::expected<std::optional<PriorityBatch>, std::string>> next_priority_backfill_batch(
    db::pool::PoolHandle pool, std::string account_id, std::set<std::string> skip_folders, std::int64_t limit);

// The number of messages whose priority changed.
asio::awaitable<std::expected<std::int64_t, std::string>> apply_priority_backfill(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<PriorityUpdate> updates,
    std::vector<ExaminedEntry> examined);

}  // namespace brimlet::mail::storage

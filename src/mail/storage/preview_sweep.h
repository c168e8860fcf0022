#pragma once
// The next batch of a folder's messages stored header-only whose derived list values (preview, invitation type)
// have not been attempted yet, newest first; the metadata backfill fills them batch by batch.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

// Term for term the WHERE of the partial index idx_messages_derived_sweep (plus the UID), so SQLite can prove the
// index applies; keep the terms exactly as they are.
inline constexpr std::string_view DERIVED_SWEEP_PREDICATE =
    "mb.uid IS NOT NULL AND m.invite_probed = 0 AND m.body_prefetch_eligible = 0 AND m.body_fetched = 0";

struct PreviewSweepTarget {
  std::string message_id;
  std::int64_t uid = 0;
  bool operator==(const PreviewSweepTarget&) const = default;
};

asio::awaitable<std::expected<std::vector<PreviewSweepTarget>, std::string>> list_preview_sweep_targets(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::int64_t limit);

}  // namespace brimlet::mail::storage

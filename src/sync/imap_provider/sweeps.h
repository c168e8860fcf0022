#pragma once
// The two backfill batches that complete messages already stored, without fetching bodies: the preview sweep
// (header and the start of the text → preview, invitation type, attachment mark, then the invitation probe mark)
// and the priority sweep (Importance and X-Priority only → "high"/"low", then the priority probe mark). Both only
// try the folder lock and give way to the regular synchronisation by answering busy.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "db/pool.h"
#include "mail/storage/derived_sweep.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

struct SweepOutcome {
  std::int64_t fetched = 0;
  bool has_more = true;
  bool busy = false;
  bool zero_updates = false;
  bool operator==(const SweepOutcome&) const = default;
};

namespace preview {
asio::awaitable<std::expected<SweepOutcome, SyncError>> sweep_previews(std::string account_id,
                                                                       db::pool::PoolHandle pool,
                                                                       std::string folder_id,
                                                                       mail::storage::SweepTargets targets,
                                                                       rt::CancellationToken token);
}  // namespace preview

namespace priority_sweep {
asio::awaitable<std::expected<SweepOutcome, SyncError>> sweep_priorities(std::string account_id,
                                                                         db::pool::PoolHandle pool,
                                                                         std::string folder_id,
                                                                         mail::storage::SweepTargets targets,
                                                                         rt::CancellationToken token);
}  // namespace priority_sweep

}  // namespace brimlet::sync::imap_provider

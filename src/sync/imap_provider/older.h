#pragma once
// Older mail on demand: one window of at most 100 UIDs below the oldest UID stored, fetched and saved, the
// folder's oldest-UID watermark lowered, and whether more remains. The interactive command waits 3 s for the
// folder lock; the metadata backfill only tries it.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "sync/imap_provider/cancel.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::older {

using imap_provider::check_cancelled;
using provider::SyncError;

inline constexpr std::int64_t kOlderWindow = 100;
inline constexpr std::chrono::seconds kInteractiveLockWait{3};

struct FetchOlderResult {
  std::uint64_t fetched = 0;
  bool has_more = false;
  bool sync_in_progress = false;
  bool backfill_in_progress = false;
  bool unsupported = false;
  std::optional<std::int64_t> watermark;
  // The folder has had no synchronisation pass yet (no UIDNEXT stored), so there is no bound to walk down from.
  // The answer looks like a held lock to the interactive command, which simply asks again; the backfill must not
  // wait on it, since only the next regular pass can supply the bound.
  bool awaiting_first_pass = false;
  bool operator==(const FetchOlderResult&) const = default;
};

// The window below the exclusive bound: (low, high), max(1, bound - 100) to bound - 1.
std::pair<std::int64_t, std::int64_t> older_window(std::int64_t bound);

// Without a wait the lock is only tried; with one it is waited for at most that long.
asio::awaitable<rt::MutexGuard> acquire_folder_lock(std::optional<rt::Clock::duration> wait,
                                                    std::shared_ptr<rt::Mutex> lock,
                                                    rt::Clock& clock = rt::system_clock());

asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_batch(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string folder_id,
                                                                              rt::CancellationToken token,
                                                                              bool backfill);
asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_messages(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string folder_id);

}  // namespace brimlet::sync::imap_provider::older

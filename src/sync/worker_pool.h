#pragma once
// The folders of one account synchronised several at a time. The ceiling is learned per account: 4 at first, one
// less after each "too many connections" refusal (never below 1), one more for each new pool (never above 4). A
// batch owns its folder tasks: when the caller is aborted, the tasks are aborted and joined before the caller
// unwinds, so that nothing of the batch still talks to the server after the caller released its locks.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "sync/sync_error.h"

namespace brimlet::sync::worker_pool {

using mail::storage::Folder;
using provider::SyncError;

inline constexpr std::uint32_t kMaxConcurrency = 4;
inline constexpr int kAttempts = 4;

struct FolderSyncResult {
  std::string folder_id;    // empty when the task failed abnormally
  std::string folder_name;  // "unknown" then
  std::optional<std::string> error;  // none on success and when the account was stopped
  std::uint64_t synced_count = 0;
};

using Counter = std::shared_ptr<std::atomic<std::uint32_t>>;

// The account's shared counter (4 on first use).
Counter learned_concurrency(const std::string& account_id);
// One step down after a connection-limit refusal, floor 1.
void lower_concurrency(const Counter& counter);

class SyncWorkerPool {
 public:
  // Looks the counter up and raises a lowered one by one step.
  static SyncWorkerPool for_account(db::pool::PoolHandle pool, const std::string& account_id,
                                    rt::Clock& clock = rt::system_clock());

  // One result per folder, in input order. Permits: the counter's value when the batch began.
  asio::awaitable<std::expected<std::vector<FolderSyncResult>, SyncError>> sync_folders_parallel(
      std::string account_id, std::vector<Folder> folders, rt::CancellationToken token);

  const Counter& counter() const { return counter_; }

 private:
  SyncWorkerPool(db::pool::PoolHandle pool, Counter counter, rt::Clock& clock)
      : pool_(std::move(pool)), counter_(std::move(counter)), clock_(&clock) {}

  db::pool::PoolHandle pool_;
  Counter counter_;
  rt::Clock* clock_;
};

// Up to four attempts with 1 s, 2 s, 4 s waits; the folder lock is taken before the permit and neither is held
// during a wait. Never fails: the failure is inside the result.
asio::awaitable<FolderSyncResult> sync_folder_with_backoff(db::pool::PoolHandle pool, std::string account_id,
                                                           Folder folder, Counter counter, rt::CancellationToken token,
                                                           std::shared_ptr<rt::Semaphore> permits,
                                                           rt::Clock& clock = rt::system_clock());

// One attempt under the folder lock; an error comes back as its printed form.
asio::awaitable<std::expected<std::uint64_t, std::string>> sync_folder_isolated(db::pool::PoolHandle pool,
                                                                                std::string account_id, Folder folder,
                                                                                rt::CancellationToken token);

// The caller holds the folder lock. A stopped account counts 0 without touching the server.
asio::awaitable<std::expected<std::uint64_t, SyncError>> sync_folder_once_locked(db::pool::PoolHandle pool,
                                                                                 std::string account_id, Folder folder,
                                                                                 rt::CancellationToken token);

}  // namespace brimlet::sync::worker_pool

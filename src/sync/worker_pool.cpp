/*
 * Syncs the folders of one account side by side and retries those that fail. for_account fetches
 * the account's shared counter, and sync_folders_parallel spawns one sync_folder_with_backoff task
 * per folder behind a common semaphore. Each attempt takes the folder lock, then a permit, and
 * goes through sync_folder_once_locked to the imap seam. A connection-limit refusal lowers the
 * counter, but a batch sizes its semaphore once, so the new value counts from the next batch on.
 * sync_folder_isolated makes a single attempt under the same folder lock, without a permit.
 */
#include "sync/worker_pool.h"

#include <asio/this_coro.hpp>

#include <mutex>
#include <unordered_map>

#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/classify.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"

namespace brimlet::sync::worker_pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::worker_pool";

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, Counter> map;
};

// Allocated once and never deleted, so that work still running at process exit does not meet a
// destroyed mutex or map.
Table& table() {
  static auto* t = new Table();
  return *t;
}

// A failed compare_exchange_weak reloads value, so after a concurrent change the ceiling is tested
// again with the fresh number: 2 becomes 3, while 4 is left alone. The message is logged before
// the exchange and can therefore appear more than once for one step.
void probe_up(std::atomic<std::uint32_t>& counter) {
  auto value = counter.load();
  while (value < kMaxConcurrency) {
    logging::info(kTarget, "[WorkerPool] 동시 세션 수 복구 probing: {} → {}", value, value + 1);
    if (counter.compare_exchange_weak(value, value + 1)) return;
  }
}

FolderSyncResult ok(const Folder& folder, std::uint64_t count) { return {folder.id, folder.name, std::nullopt, count}; }

FolderSyncResult panicked(const std::string& what) {
  logging::error(kTarget, "[WorkerPool] 태스크 패닉: {}", what);
  return {"", "unknown", "error.sync.worker_failed: task panic: " + what, 0};
}

}  // namespace

// The mutex covers only the lookup and creation of the slot; the counter is atomic and is used
// without it. Callers share one counter per account, so what one pool learns is there for the
// next.
Counter learned_concurrency(const std::string& account_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.map[account_id];
  if (!slot) slot = std::make_shared<std::atomic<std::uint32_t>>(kMaxConcurrency);
  return slot;
}

// Each refusal takes its own step, also when several folders are refused at once: two refusals
// bring 4 down to 2.
void lower_concurrency(const Counter& counter) {
  auto value = counter->load();
  while (value >= 2) {
    logging::warn(kTarget, "[WorkerPool] 서버 연결 제한 감지, 동시 세션 수 감소: {} → {}", value, value - 1);
    if (counter->compare_exchange_weak(value, value - 1)) return;
  }
}

SyncWorkerPool SyncWorkerPool::for_account(db::pool::PoolHandle pool, const std::string& account_id,
                                           rt::Clock& clock) {
  auto counter = learned_concurrency(account_id);
  probe_up(*counter);
  return SyncWorkerPool(std::move(pool), std::move(counter), clock);
}

// The error side of the result is not used here: a folder's failure sits inside its own entry, and
// an abort leaves as an exception.
asio::awaitable<std::expected<std::vector<FolderSyncResult>, SyncError>> SyncWorkerPool::sync_folders_parallel(
    std::string account_id, std::vector<Folder> folders, rt::CancellationToken token) {
  std::vector<FolderSyncResult> results;
  if (folders.empty()) co_return results;
  // Fair (FIFO) permits: the first folder in the list, INBOX when the active folder went first, gets the first.
  auto permits = std::make_shared<rt::Semaphore>(std::max<std::uint32_t>(1, counter_->load()));
  // Parallel folder work goes on the runtime, not on the caller's strand (which would serialise it).
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::has_process_runtime()) executor = rt::process_executor();
  std::vector<rt::TaskHandle<FolderSyncResult>> tasks;
  tasks.reserve(folders.size());
  for (auto& folder : folders) {
    // The tasks share the semaphore and the counter, but each owns its folder and its copy of the
    // account id. The clock goes in by reference and has to outlive them.
    tasks.push_back(rt::spawn(executor, sync_folder_with_backoff(pool_, account_id, std::move(folder), counter_, token,
                                                                 permits, *clock_)));
  }
  std::exception_ptr aborted;
  // Declared outside the try so that the abort path resumes at the very task whose join was
  // interrupted; the ones before it are already joined.
  std::size_t next = 0;
  try {
    // Joined in input order, whatever order the tasks finish in. An exception that escaped a task
    // becomes an entry of its own, so the other folders keep their results.
    for (; next < tasks.size(); ++next) {
      auto joined = co_await tasks[next].join();
      results.push_back(joined ? std::move(*joined) : panicked(joined.error().what()));
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    // The caller was aborted: the folder tasks go with it and end before it unwinds, so that its locks are not
    // released while they still work.
    for (auto& task : tasks) task.abort();
    // Once a coroutine has been cancelled, asio makes its next co_await throw; without the reset
    // the joins below would not wait for the tasks.
    co_await asio::this_coro::reset_cancellation_state();
    for (; next < tasks.size(); ++next) {
      auto joined = co_await tasks[next].join();
      (void)joined;
    }
    std::rethrow_exception(aborted);
  }
  co_return results;
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> sync_folder_once_locked(db::pool::PoolHandle pool,
                                                                                 std::string account_id, Folder folder,
                                                                                 rt::CancellationToken token) {
  // A plain 0 counts as success for sync_folder_with_backoff, so a stop seen here is neither
  // retried nor logged as a failure.
  if (token.is_cancelled()) {
    logging::debug(kTarget, "[WorkerPool] 계정 정지됨 — 폴더 {} sync 취소", folder.name);
    co_return 0u;
  }
  auto result = co_await imap::seams().sync_folder_once(std::move(pool), std::move(account_id), std::move(folder),
                                                        std::move(token));
  co_return result;
}

asio::awaitable<FolderSyncResult> sync_folder_with_backoff(db::pool::PoolHandle pool, std::string account_id,
                                                           Folder folder, Counter counter, rt::CancellationToken token,
                                                           std::shared_ptr<rt::Semaphore> permits, rt::Clock& clock) {
  int failures = 0;
  for (int attempt = 0;; ++attempt) {
    if (token.is_cancelled()) co_return ok(folder, 0);
    std::expected<std::uint64_t, SyncError> outcome;
    {
      // Lock first, permit second: a folder that waits for its lock does not occupy a session slot
      // another folder could use. The enclosing block ends before the error handling, so the lock
      // is free during the retry wait.
      auto lock = locks::folder_sync_lock(account_id, folder.id);
      const auto started = clock.now();
      auto held = co_await lock->lock();
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
      if (waited >= 30) {
        logging::warn(kTarget, "[WorkerPool] folder lock 대기 {}s account={} folder={}", waited, account_id,
                      folder.name);
      }
      rt::SemaphorePermit permit;
      // Without a semaphore the attempt runs with no limit on sessions.
      if (permits) {
        auto acquired = co_await permits->acquire();
        permit = std::move(acquired);
      }
      outcome = co_await sync_folder_once_locked(pool, account_id, folder, token);
      permit.release();  // the permit goes back before the folder lock
    }
    if (outcome) co_return ok(folder, *outcome);
    const auto& error = outcome.error();
    if (error.kind == SyncError::Kind::Cancelled) {
      logging::debug(kTarget, "[WorkerPool] 폴더 {} sync 취소됨 (계정 정지)", folder.name);
      co_return ok(folder, 0);
    }
    ++failures;
    const auto text = error.text();
    // Rejected credentials stay rejected, so no retry. The second test catches a sign-in failure
    // that arrived as a connection error and shows only in its message.
    if (error.kind == SyncError::Kind::Auth ||
        (error.kind == SyncError::Kind::Connection && imap_provider::is_auth_failure_message(error.message))) {
      logging::error(kTarget, "[WorkerPool] 폴더 {} 동기화 인증 실패 — 재시도 없이 중단 account={}: {}", folder.name,
                     account_id, text);
      co_return FolderSyncResult{folder.id, folder.name, text, 0};
    }
    if (mail::imap_client::over_answer_bounds(text) ||
        text.find(imap_provider::folder_sync::kUidValidityUnstable) != std::string::npos) {
      // A server that floods a command, or reports a new UIDVALIDITY at every SELECT, does the same to a retry at
      // once, each time at the full cost of the bound again: the folder waits for the next round instead.
      logging::error(kTarget, "[WorkerPool] 폴더 {} 서버 응답이 한도를 넘음 — 재시도 없이 중단 account={}: {}", folder.name,
                     account_id, text);
      co_return FolderSyncResult{folder.id, folder.name, text, 0};
    }
    // Done before the last-attempt check, because the lowered value outlives this folder and
    // serves later batches.
    if (imap_provider::is_connection_limit_message(text)) lower_concurrency(counter);
    // attempt counts from 0, so with kAttempts at 4 the one numbered 3 is the last and no wait
    // follows it.
    if (attempt >= kAttempts - 1) {
      logging::error(kTarget, "[WorkerPool] 폴더 {} 동기화 최종 실패 ({} 회 시도) account={}: {}", folder.name, failures,
                     account_id, text);
      co_return FolderSyncResult{folder.id, folder.name, text, 0};
    }
    const auto wait = std::chrono::seconds(1LL << attempt);
    logging::warn(kTarget, "[WorkerPool] 폴더 {} 동기화 실패 (시도 {}/{}), {}초 후 재시도 account={}: {}", folder.name,
                  attempt + 1, kAttempts, wait.count(), account_id, text);
    // The token is not passed to the sleep; a stop during the wait is noticed at the top of the
    // loop afterwards.
    co_await clock.sleep_for(wait);
  }
}

asio::awaitable<std::expected<std::uint64_t, std::string>> sync_folder_isolated(db::pool::PoolHandle pool,
                                                                                std::string account_id, Folder folder,
                                                                                rt::CancellationToken token) {
  auto lock = locks::folder_sync_lock(account_id, folder.id);
  auto held = co_await lock->lock();
  // The folder may be moved only now, after its id has served to find the lock. held lives until
  // the coroutine ends, so the lock covers the whole attempt.
  auto outcome = co_await sync_folder_once_locked(std::move(pool), account_id, std::move(folder), std::move(token));
  if (!outcome) co_return std::unexpected(outcome.error().text());
  co_return *outcome;
}

}  // namespace brimlet::sync::worker_pool

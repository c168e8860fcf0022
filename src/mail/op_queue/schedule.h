#pragma once
// When drains run: a fire-and-forget kick that starts one background drain task per account and folds the kicks
// arriving meanwhile into one more pass, and an awaited drain for callers that need the queue replayed first.
#include <asio/awaitable.hpp>

#include <string>

#include "db/pool.h"
#include "logging/log.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/runner.h"
#include "rt/cancellation.h"
#include "rt/task.h"

namespace brimlet::mail::op_queue {

// Returns at once; never waits for the drain. Call it from within the async runtime.
void kick(db::pool::PoolHandle pool, std::string account_id, bool is_gmail);
// One pass now (after any pass of the account under way); emits the applied change when the pass applied one.
asio::awaitable<DrainReport> drain(db::pool::PoolHandle pool, std::string account_id, bool is_gmail,
                                   rt::CancellationToken token);

// The same for callers that know only the account: its provider decides the executor. An unknown account or an
// unreadable provider is an error and nothing runs.
asio::awaitable<std::expected<void, std::string>> kick_account(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<std::expected<DrainReport, std::string>> drain_account(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       rt::CancellationToken token);

// The background drain task: passes until no kick is pending, then one applied change when any pass applied.
template <OpExecutor E>
asio::awaitable<void> kick_with(E executor, db::pool::PoolHandle pool, std::string account_id,
                                rt::CancellationToken token, std::shared_ptr<DrainRunner> drain_runner) {
  bool applied_any = false;
  while (true) {
    DrainReport report = co_await drain_with(executor, pool, account_id, token);
    applied_any = applied_any || report.applied;
    std::unique_lock lock(drain_runner->state_mutex);
    if (report.transport_stop || token.is_cancelled()) {
      drain_runner->state = {};
      break;
    }
    if (drain_runner->state.pending) {
      drain_runner->state.pending = false;
      lock.unlock();
      logging::debug("brimlet_desktop_lib::mail::op_queue", "[OpQueue] pending kick — drain 1회 더 account={}",
                     account_id);
      continue;
    }
    drain_runner->state.running = false;
    break;
  }
  if (applied_any) handlers::emit_op_queue_applied(account_id);
}

// The kick over a given executor and token (the production kick builds them for the account).
template <OpExecutor E>
void kick_executor(const asio::any_io_executor& where, db::pool::PoolHandle pool, std::string account_id, E executor,
                   rt::CancellationToken token) {
  auto drain_runner = runner(account_id);
  {
    std::lock_guard lock(drain_runner->state_mutex);
    if (drain_runner->state.running) {
      drain_runner->state.pending = true;
      return;
    }
    drain_runner->state = {true, false};
  }
  rt::spawn_detached(where,
                     kick_with(std::move(executor), std::move(pool), account_id, std::move(token),
                               std::move(drain_runner)),
                     "op queue drain " + account_id);
}

}  // namespace brimlet::mail::op_queue

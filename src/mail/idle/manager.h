#pragma once
// The one owner of the per-account IDLE tasks: starts one per IMAP account, stops one or all, remembers how each
// ended, and answers the network-return fan-out (reconnect the running task, or restart a missing one).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/idle/types.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::mail::idle {

// What one account's task runs: the IDLE loop in the program, a scripted body in tests.
struct IdleTaskContext {
  db::pool::PoolHandle pool;
  platform::AppHandle app;
  std::string account_id;
  rt::CancellationToken cancel;
  std::shared_ptr<ReconnectSignal> signal;
};
using IdleTaskBody = std::function<asio::awaitable<IdleExit>(IdleTaskContext)>;

// Process-wide counter: each started task takes the current value (the first task gets 0).
extern std::atomic<std::uint64_t> GENERATION;

class IdleManager {
 public:
  // Without a body the tasks run idle_loop; without an executor they run on the process runtime.
  IdleManager();
  explicit IdleManager(IdleTaskBody body, std::optional<asio::any_io_executor> executor = std::nullopt);
  ~IdleManager();
  IdleManager(const IdleManager&) = delete;
  IdleManager& operator=(const IdleManager&) = delete;

  asio::awaitable<IdleStartOutcome> start(db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id);
  asio::awaitable<void> stop(std::string account_id);
  asio::awaitable<void> mark_stopped(std::string account_id);
  asio::awaitable<void> stop_all();
  asio::awaitable<void> record_exit(std::string account_id, IdleExit exit);
  asio::awaitable<ReconnectDecision> reconnect_or_restart_decision(std::string account_id);
  asio::awaitable<bool> needs_restart_after_auth(std::string account_id);

  // For tests and diagnostics: whether the account has a handle, and its recorded exit.
  asio::awaitable<bool> has_task(std::string account_id);
  asio::awaitable<std::optional<IdleExit>> recorded_exit(std::string account_id);

  struct Tables;

 private:
  std::shared_ptr<Tables> tables_;
  IdleTaskBody body_;
  std::optional<asio::any_io_executor> executor_;
};

}  // namespace brimlet::mail::idle

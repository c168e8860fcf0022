#pragma once
// The catch-up after the network returns: every account's schedule is woken, running IDLE tasks reconnect, IDLE
// that ended for an ordinary reason starts again, and accounts without a schedule get their operation queue
// kicked and their unreachable sends retried. One line reports what was done.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/idle/manager.h"
#include "platform/app_handle.h"
#include "sync/scheduler.h"

namespace brimlet::sync::reconnect {

struct ReconnectReport {
  std::uint64_t accounts = 0;
  std::uint64_t triggered = 0;
  std::uint64_t rerun_queued = 0;
  std::uint64_t push_only = 0;
  std::uint64_t idle_reconnected = 0;
  std::uint64_t idle_restarted = 0;
  std::uint64_t idle_skipped = 0;
  bool settings_swept = false;  // a sweep of the main account's settings ran (not merely was due)

  // "accounts=.. triggered=.. rerun_queued=.. push_only=.. idle(reconnected=.. restarted=.. skipped=..)
  // settings_swept=true|false"
  std::string text() const;
  bool operator==(const ReconnectReport&) const = default;
};

struct FanOutContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<scheduler::SyncScheduler> scheduler;
  std::shared_ptr<mail::idle::IdleManager> idle;
  // Starts the account's IDLE unless its mail is off; true when a new task started.
  std::function<asio::awaitable<bool>(std::string account_id)> start_idle;
};

// None when the accounts cannot be listed (nothing was done).
asio::awaitable<std::optional<ReconnectReport>> fan_out(FanOutContext ctx);

}  // namespace brimlet::sync::reconnect

/*
 * Lets background work on an account wait while foreground work is pending. Each foreground guard
 * adds one to the account's counter and takes it back on release; the release that reaches zero
 * wakes the waiters. A waiter loops over the counter until it reads zero, its token is cancelled
 * or the deadline passes, and reports the last two as errors.
 */
#include "sync/body_priority.h"

#include <unordered_map>

#include "logging/log.h"
#include "rt/select.h"

namespace brimlet::sync::body_priority {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::body_priority";

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<AccountDemand>> accounts;
};

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends, also past static destruction
  return *r;
}

}  // namespace

std::shared_ptr<AccountDemand> account_demand(std::string_view account_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The slot is created on first use and then shared, so guards and waiters of one account meet on
  // the same counter and wake signal.
  auto& slot = r.accounts[std::string(account_id)];
  if (!slot) slot = std::make_shared<AccountDemand>();
  return slot;
}

void ForegroundGuard::release() noexcept {
  // Moving the share out makes a second release a no-op, so one guard never lowers the count
  // twice. With two guards the first release leaves 1 and wakes nobody.
  auto demand = std::move(demand_);
  if (!demand) return;
  std::lock_guard lock(demand->mutex);
  if (demand->pending > 0) --demand->pending;
  // Fired under the mutex: a waiter that read a non-zero count holds a ticket taken before that read.
  if (demand->pending == 0) demand->wake.notify_all();
}

ForegroundGuard foreground(std::string_view account_id) {
  auto demand = account_demand(account_id);
  {
    std::lock_guard lock(demand->mutex);
    ++demand->pending;
  }
  return ForegroundGuard(std::move(demand));
}

SyncError wait_timeout(std::string_view account_id, std::string_view source, std::int64_t seconds) {
  logging::warn(kTarget, "[BodyPriority] account={} source={} 대기 {}s 초과 — 이번 round 를 접는다", account_id, source,
                seconds);
  return SyncError::cancelled("body priority wait timeout");
}

asio::awaitable<std::expected<void, SyncError>> wait_for_background(std::string account_id, std::string source,
                                                                    std::optional<rt::CancellationToken> token,
                                                                    rt::Clock& clock) {
  auto demand = account_demand(account_id);
  // Fixed once before the loop, so foreground work that comes and goes cannot extend the total
  // wait.
  const auto deadline = clock.now() + kMaxWait;
  std::optional<rt::Clock::time_point> waiting_since;
  std::expected<void, SyncError> result;
  for (;;) {
    // Checked before the counter: a cancelled token gives an error even when nothing is pending.
    if (token && token->is_cancelled()) {
      result = std::unexpected(SyncError::account_stopped());
      break;
    }
    // The ticket before the read: a wake fired between the read and the wait is not lost.
    const auto ticket = demand->wake.ticket();
    if (demand->pending_now() == 0) break;
    if (!waiting_since) waiting_since = clock.now();
    bool woken = false;
    if (token) {
      auto woke = co_await rt::select(token->cancelled(), demand->wake.notified(ticket), clock.sleep_until(deadline));
      if (woke[0] || token->is_cancelled()) {
        result = std::unexpected(SyncError::account_stopped());
        break;
      }
      woken = woke[1];
    } else {
      auto woke = co_await rt::select(demand->wake.notified(ticket), clock.sleep_until(deadline));
      woken = woke[0];
    }
    // A wake is only a hint, since new foreground work may have started meanwhile; the counter is
    // read again. A wake also wins over a deadline that fired together with it.
    if (woken) continue;
    result = std::unexpected(
        wait_timeout(account_id, source, std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count()));
    break;
  }
  if (waiting_since) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - *waiting_since).count();
    // Only runs that really waited get here: 999 ms is logged at debug, 1000 ms at info.
    const auto level = waited >= 1000 ? logging::Level::info : logging::Level::debug;
    logging::log(level, kTarget, "[BodyPriority] account={} source={} wait_ms={}", account_id, source, waited);
  }
  co_return result;
}

}  // namespace brimlet::sync::body_priority

#pragma once
// One long-lived schedule task per account: a round every interval and at once when woken, never two at the
// same time. The task waits for stop, wake and tick, in that priority, re-checked after every round; a wake
// restarts the interval; the first tick comes one interval plus an offset fixed by the account id, which spreads
// the accounts' rounds apart. Each round is reported to the web UI as a status event and a mail change event.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "db/pool.h"
#include "mail/idle/manager.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "sync/bg_body.h"
#include "sync/round.h"

namespace brimlet::sync::scheduler {

enum class TriggerOutcome { Triggered = 0, RerunQueued = 1, NoSchedule = 2 };
std::string_view trigger_outcome_name(TriggerOutcome outcome);

enum class SyncStatusKind { Idle = 0, Syncing = 1, Error = 2 };

struct SyncState {
  std::string account_id;
  SyncStatusKind status = SyncStatusKind::Idle;
  std::optional<std::string> last_synced;
  std::optional<std::string> error;
};
nlohmann::ordered_json sync_state_json(const SyncState& state);

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The first tick's offset: below min(interval, 30) s, the same for an account at every start.
std::chrono::milliseconds first_tick_offset(std::string_view account_id, std::uint64_t interval_secs);
// An interval as a clock duration, saturated so that huge intervals never overflow.
rt::Clock::duration interval_duration(std::uint64_t interval_secs);
// `t + d`, saturated at the clock's end of time.
rt::Clock::time_point saturating_add(rt::Clock::time_point t, rt::Clock::duration d);
// The tick after one that was due at `due` and taken at `taken`: a late tick is not repeated; the following ones
// are laid out one interval after it was taken.
rt::Clock::time_point next_tick(rt::Clock::time_point due, rt::Clock::time_point taken, rt::Clock::duration period);

void emit_sync_status(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                      SyncStatusKind status, std::optional<std::string> last_synced, std::optional<std::string> error);

using Runner = std::function<asio::awaitable<RoundResult>(RoundContext)>;

struct ScheduleShared {
  std::atomic<bool> running{false};
  std::mutex last_synced_mutex;
  std::optional<std::string> last_synced;  // under last_synced_mutex
  rt::Notify wake;
  rt::CancellationToken stop;

  std::optional<std::string> last_synced_copy() {
    std::lock_guard lock(last_synced_mutex);
    return last_synced;
  }
};

// Cancels the stop token when dropped: a schedule whose entry is dropped ends at its next wait.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<ScheduleShared> shared) : shared_(std::move(shared)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~StopSender() { send(); }
  void send() {
    if (shared_) shared_->stop.cancel();
  }

 private:
  std::shared_ptr<ScheduleShared> shared_;
};

struct AccountSchedule {
  rt::TaskHandle<void> handle;
  StopSender stop_tx;
  std::shared_ptr<ScheduleShared> shared;
  std::uint64_t interval_secs = 0;
};

struct ScheduleStatus {
  bool running = false;
  std::optional<std::string> last_synced;
};

class SyncScheduler {
 public:
  static constexpr std::chrono::milliseconds kStopGrace{500};

  SyncScheduler(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                std::shared_ptr<bg_body::BgBodyManager> bg_bodies, std::shared_ptr<mail::idle::IdleManager> idle,
                Runner runner = {}, rt::Clock& clock = rt::system_clock(),
                std::optional<asio::any_io_executor> executor = std::nullopt);

  asio::awaitable<void> start_account(std::string account_id, std::uint64_t interval_secs);
  asio::awaitable<void> stop_account(std::string account_id);
  asio::awaitable<void> stop_all();
  // Starts a schedule for every account with an interval of 1 s or more.
  asio::awaitable<void> reconfigure_all();
  asio::awaitable<TriggerOutcome> trigger_now(std::string account_id);
  asio::awaitable<std::optional<ScheduleStatus>> get_status(std::string account_id);
  asio::awaitable<bool> has_schedule(std::string account_id);

  const std::optional<platform::AppHandle>& app() const { return app_; }
  const db::pool::PoolHandle& pool() const { return pool_; }

 private:
  std::shared_ptr<rt::Mutex> table_mutex_ = std::make_shared<rt::Mutex>();
  std::shared_ptr<std::unordered_map<std::string, AccountSchedule>> schedules_ =
      std::make_shared<std::unordered_map<std::string, AccountSchedule>>();
  db::pool::PoolHandle pool_;
  std::optional<platform::AppHandle> app_;
  std::shared_ptr<bg_body::BgBodyManager> bg_bodies_;
  std::shared_ptr<mail::idle::IdleManager> idle_;
  Runner runner_;
  rt::Clock* clock_;
  std::optional<asio::any_io_executor> executor_;
};

// Stops one schedule: the stop message, at most 500 ms for the task's end, then an abort that is not waited for
// (the aborted round joins its folder tasks and releases the account's "mail" lock after them). True when the
// task ended within the grace.
asio::awaitable<bool> shutdown_schedule(std::string account_id, AccountSchedule schedule,
                                        rt::Clock& clock = rt::system_clock());

}  // namespace brimlet::sync::scheduler

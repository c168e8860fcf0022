#pragma once
// The owner of all feed work: the subscription list (the synced settings array, its mirror calendar rows and the
// device's feed cache), refreshes that replace a feed's events in one transaction, the refresh timers, and the
// reconcile that brings this device in line with an array changed on another one.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "subscription/ics_fetcher.h"
#include "subscription/models.h"
#include "subscription/timer.h"

namespace brimlet::subscription::manager {

template <typename T>
using Result = std::expected<T, error::IpcError>;

inline constexpr const char* kSettingsScope = "calendar";
inline constexpr const char* kSettingsKey = "icsSubscriptions";

struct ManagerSetup {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;  // where "db:calendar_changed" goes; none: nowhere (tests)
  ics_fetcher::IcsFetcher fetcher;
  // Wall-clock Unix milliseconds: cache freshness and the placement of a timer's first tick.
  std::function<std::int64_t()> now_ms;
  // The monotonic clock of the timers' sleeps and ticks.
  rt::Clock* clock = nullptr;
  // Where timers and detached refreshes run; none: the process runtime.
  asio::any_io_executor executor;
};

std::int64_t system_now_ms();

class SubscriptionManager : public std::enable_shared_from_this<SubscriptionManager> {
 public:
  explicit SubscriptionManager(ManagerSetup setup);

  asio::awaitable<Result<std::vector<models::IcsSubscription>>> load_all_subscriptions();
  asio::awaitable<Result<std::optional<models::IcsSubscription>>> load_subscription(std::string id);
  asio::awaitable<Result<void>> push_to_settings_array(models::IcsSubscription subscription);
  asio::awaitable<Result<void>> remove_from_settings_array(std::string id);

  asio::awaitable<Result<models::IcsSubscription>> subscribe(models::SubscribeIcsInput input);
  asio::awaitable<Result<void>> rollback_subscription(std::string id);
  asio::awaitable<Result<models::IcsSubscription>> update(models::UpdateIcsSubscriptionInput input);
  asio::awaitable<Result<void>> unsubscribe(std::string id);

  asio::awaitable<Result<void>> refresh(std::string id, bool force);
  asio::awaitable<Result<void>> replace_calendar_events(std::string calendar_id, std::string account_id,
                                                        std::string ics_text);

  asio::awaitable<void> spawn_timer_for(models::IcsSubscription subscription);
  asio::awaitable<void> init_subscriptions();
  asio::awaitable<Result<void>> reconcile_from_settings();

  const timer::SharedTimers& timers() const noexcept { return timers_; }
  const db::pool::PoolHandle& pool() const noexcept { return setup_.pool; }
  // Ids with a refresh lock (tests: an unsubscribed id leaves none).
  asio::awaitable<std::vector<std::string>> refresh_lock_ids();

 private:
  void emit_calendar_changed() const;
  asio::any_io_executor executor() const;
  // Starts a refresh nobody waits for; `on_error` sees its failure.
  void spawn_refresh(std::string id, bool force, std::function<void(const error::IpcError&)> on_error = {});
  asio::awaitable<void> drop_refresh_lock(const std::string& id);

  ManagerSetup setup_;
  timer::SharedTimers timers_ = std::make_shared<timer::TimerMap>();
  rt::Mutex refresh_locks_mutex_;
  std::map<std::string, std::shared_ptr<rt::Mutex>> refresh_locks_;
  // Every read-modify-write of the settings array runs under it, so overlapping commands and reconciles never
  // lose one another's change.
  rt::Mutex array_mutex_;
};

// The main account's id; NOT_FOUND "error.calendar.no_account" without one.
asio::awaitable<Result<std::string>> current_account_id(db::pool::PoolHandle pool);

// The name entered, else the feed's calendar name, else the URL's last non-empty path segment (".ics" dropped),
// else its host, else the URL itself.
std::string pick_fallback_name(std::string_view url, const std::optional<std::string>& calname,
                               std::string_view entered);

}  // namespace brimlet::subscription::manager

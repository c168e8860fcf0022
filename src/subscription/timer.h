#pragma once
// One long-lived task per subscription with automatic refresh: the first tick after the initial delay, then one
// every period on the fixed grid (missed ticks fire back to back). It knows nothing of feeds: an id, two durations
// and an action started as a task of its own at each tick, so a slow refresh never delays the schedule.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/task.h"

namespace brimlet::subscription::timer {

using TickAction = std::function<asio::awaitable<void>()>;

struct TimerMap {
  rt::Mutex mutex;
  std::map<std::string, rt::TaskHandle<void>> tasks;
};
using SharedTimers = std::shared_ptr<TimerMap>;

rt::TaskHandle<void> spawn_timer(const asio::any_io_executor& executor, rt::Clock& clock, std::string id,
                                 std::uint64_t initial_delay_ms, std::uint64_t period_ms,
                                 std::shared_ptr<const TickAction> action);

// Registers `handle` under `id`, aborting the task it replaces.
asio::awaitable<void> register_timer(const SharedTimers& timers, std::string id, rt::TaskHandle<void> handle);
asio::awaitable<void> cancel_timer(const SharedTimers& timers, std::string id);
asio::awaitable<void> clear_all_timers(const SharedTimers& timers);

// The first tick's delay: the rest of the period since the last fetch (wall clock), between 0 and one period.
std::uint64_t initial_delay_ms(std::int64_t now_ms, std::optional<std::int64_t> last_synced_ms,
                               std::uint64_t period_ms);

}  // namespace brimlet::subscription::timer

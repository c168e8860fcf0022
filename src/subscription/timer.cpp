#include "subscription/timer.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/interval.h"

namespace brimlet::subscription::timer {

namespace {

std::chrono::nanoseconds timer_duration(std::uint64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

asio::awaitable<bool> aborted() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  co_return cancel_state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> timer_body(asio::any_io_executor executor, rt::Clock* clock, std::string id,
                                 std::uint64_t initial_delay_ms, std::uint64_t period_ms,
                                 std::shared_ptr<const TickAction> action) {
  // An abort reaches the task as a handler queued on its strand; a wait that the clock completed just before may
  // still resume it, and missed ticks then come back to back without another wait, so the abort would stay queued
  // behind all of them. Each tick first lets what is queued before it run, then looks, so nothing starts after the
  // timer was cancelled or replaced.
  if (initial_delay_ms > 0) co_await clock->sleep_for(timer_duration(initial_delay_ms));
  const bool aborted_before_first = co_await aborted();
  if (aborted_before_first) co_return;
  rt::spawn_detached(executor, (*action)(), "feed refresh tick " + id);
  rt::Interval interval(timer_duration(period_ms), *clock, rt::MissedTick::burst);
  co_await interval.tick();  // the first tick is due at once and starts nothing
  while (true) {
    co_await interval.tick();
    const bool aborted_before_tick = co_await aborted();
    if (aborted_before_tick) co_return;
    rt::spawn_detached(executor, (*action)(), "feed refresh tick " + id);
  }
}

}  // namespace

rt::TaskHandle<void> spawn_timer(const asio::any_io_executor& executor, rt::Clock& clock, std::string id,
                                 std::uint64_t initial_delay_ms, std::uint64_t period_ms,
                                 std::shared_ptr<const TickAction> action) {
  return rt::spawn(executor, timer_body(executor, &clock, std::move(id), initial_delay_ms, period_ms, std::move(action)));
}

asio::awaitable<void> register_timer(const SharedTimers& timers, std::string id, rt::TaskHandle<void> handle) {
  auto guard = co_await timers->mutex.lock();
  auto found = timers->tasks.find(id);
  if (found != timers->tasks.end()) {
    found->second.abort();
    found->second = std::move(handle);
  } else {
    timers->tasks.emplace(std::move(id), std::move(handle));
  }
}

asio::awaitable<void> cancel_timer(const SharedTimers& timers, std::string id) {
  auto guard = co_await timers->mutex.lock();
  auto found = timers->tasks.find(id);
  if (found == timers->tasks.end()) co_return;
  found->second.abort();
  timers->tasks.erase(found);
}

asio::awaitable<void> clear_all_timers(const SharedTimers& timers) {
  auto guard = co_await timers->mutex.lock();
  for (auto& [id, handle] : timers->tasks) handle.abort();
  timers->tasks.clear();
}

std::uint64_t initial_delay_ms(std::int64_t now_ms, std::optional<std::int64_t> last_synced_ms,
                               std::uint64_t period_ms) {
  const auto period = static_cast<std::int64_t>(period_ms);
  const std::int64_t last = last_synced_ms.value_or(now_ms - period);
  const std::int64_t elapsed = std::max<std::int64_t>(0, now_ms - last);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, period - elapsed));
}

}  // namespace brimlet::subscription::timer

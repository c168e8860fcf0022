#pragma once
// Simulated time for the Gmail client's loop: everything runs on one thread's io_context, and whenever nothing is
// ready to run, time jumps to the earliest armed timer and fires it. Waits take no real time and every instant
// the code observes is exact.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rt/clock.h"

namespace brimlet::gmail::testing {

class SimClock final : public rt::Clock {
 public:
  time_point now() const override { return now_; }

  std::shared_ptr<rt::ClockTimer> call_at(time_point deadline, const asio::any_io_executor& executor,
                                          std::function<void()> fn) override {
    auto timer = std::make_shared<Timer>();
    if (deadline <= now_) {
      asio::post(executor, std::move(fn));
      return timer;
    }
    timer->deadline = deadline;
    timer->fn = std::move(fn);
    timers_.push_back(timer);
    return timer;
  }

  // Fires the earliest live timer; false when none is armed.
  bool fire_next() {
    std::erase_if(timers_, [](const auto& t) { return !t->fn; });
    if (timers_.empty()) return false;
    auto earliest = std::min_element(timers_.begin(), timers_.end(),
                                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    auto timer = *earliest;
    timers_.erase(earliest);
    now_ = std::max(now_, timer->deadline);
    auto fn = std::move(timer->fn);
    timer->fn = nullptr;
    fn();
    return true;
  }

  // Runs `task` to its end on `io`, moving time whenever nothing else can run.
  template <typename T>
  T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, keep(std::move(task), out), asio::detached);
    for (;;) {
      io.restart();
      io.poll();
      if (out) return std::move(*out);
      if (!fire_next()) {
        std::fprintf(stderr, "sim clock: the task waits for nothing that can happen\n");
        std::abort();
      }
    }
  }

 private:
  struct Timer final : rt::ClockTimer {
    time_point deadline{};
    std::function<void()> fn;
    void cancel() noexcept override { fn = nullptr; }
  };
  template <typename T>
  static asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>& out) {
    T value = co_await std::move(task);
    out.emplace(std::move(value));
  }

  time_point now_ = time_point(std::chrono::hours(1000));
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace brimlet::gmail::testing

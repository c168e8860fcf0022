#pragma once
// Helpers for the rt tests: a runtime per test, running a coroutine to its end from the test thread with a
// real-time watchdog (a hang fails loudly instead of waiting for the CTest timeout), and polling for a state that
// another thread brings about.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::rt::testing {

using namespace std::chrono_literals;

inline constexpr auto kWatchdog = std::chrono::seconds(30);

template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

// Runs `task` on a strand of `executor` and waits for it on the calling thread (at most `limit`).
template <typename T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task,
         std::chrono::seconds limit = kWatchdog) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(detail::task_strand(executor), fulfil(std::move(task), std::move(promise)), asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "rt test: a coroutine did not finish within the watchdog limit\n");
    std::abort();
  }
  return future.get();
}

// Polls `pred` until it holds; false after `limit` of real time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class RtTest : public ::testing::Test {
 protected:
  explicit RtTest(unsigned threads = 4) : runtime_(threads) {}

  asio::any_io_executor ex() { return runtime_.executor(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(ex(), std::move(task));
  }

  // Waits (blocking the test thread) for a spawned task to finish.
  template <typename T>
  JoinResult<T> join(TaskHandle<T>& handle) {
    return run(handle.join());
  }

  Runtime runtime_;
};

}  // namespace brimlet::rt::testing

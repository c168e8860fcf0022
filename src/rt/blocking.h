#pragma once
// Blocking work (file system walks, compression, a long synchronous library call) must not run on a runtime
// worker, where it would stall every task queued behind it. spawn_blocking runs it on a separate small thread
// pool and resumes the awaiting coroutine with the result (or the exception) on the coroutine's own executor.
// If the awaiting coroutine is cancelled, it resumes at once with the cancellation error; the work cannot be
// interrupted, runs to its end on the pool, and its result is dropped.
//
// GCC 12 caveat (checked on Debian's 12.2): a lambda closure or braced aggregate temporary whose members have
// destructors, created in a full-expression that contains co_await, is destroyed twice (a double free of its
// captures). Name the lambda in its own statement first:
//   auto work = [path] { return read_all(path); };
//   auto bytes = co_await rt::spawn_blocking(std::move(work));
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {

// Threads of the blocking pool.
inline constexpr unsigned kBlockingThreads = 4;

namespace detail {

asio::thread_pool& blocking_pool();
void blocking_work_started() noexcept;
void blocking_work_ended() noexcept;

template <typename R>
struct BlockingState : WaitQueue {
  bool done = false;  // under `mutex`
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;

  template <typename F>
  void run(F& fn) noexcept {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> v;
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        v.emplace(true);
      } else {
        v.emplace(fn());
      }
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard lock(mutex);
    value = std::move(v);
    error = e;
    done = true;
    wake_all();
  }
};

}  // namespace detail

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingState<R>>();
  detail::blocking_work_started();
  asio::post(detail::blocking_pool(), [state, fn = std::move(fn)]() mutable {
    {
      // The work and its result are gone before it counts as ended: their destructors may still use the store.
      auto work = std::move(fn);
      auto held = std::move(state);
      held->run(work);
    }
    detail::blocking_work_ended();
  });
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter&) { return s->done; });
  if (!result.granted()) throw_cancelled();
  std::lock_guard lock(state->mutex);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// The end of the process waits here: the libraries' own exit handlers (SQLCipher's heap and page cipher,
// OpenSSL's) free what work still running on the pool uses. True once no blocking work runs; false at `deadline`
// with some still running, when the process must end without those handlers.
bool wait_for_blocking_work(std::chrono::steady_clock::time_point deadline);

}  // namespace brimlet::rt

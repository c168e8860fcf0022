#pragma once
// Spawned tasks. asio's co_spawn gives no handle: nothing to join, nothing to abort, and asio::detached silently
// swallows a task's escaped exception. rt::spawn returns a TaskHandle (join, join with timeout, abort,
// finished()), and rt::spawn_detached logs what escapes.
//
// Every task runs on its own strand over the executor given: abort() posts the cancellation emit to that strand,
// because asio::cancellation_signal::emit is not thread-safe. Given a strand, the task's strand nests in it and
// stays serial with it: spawning onto `co_await this_coro::executor` from inside a task serialises the child with
// its parent; spawn onto the runtime's executor (or use spawn(task)) for parallel work.
//
// An aborted task's pending await completes with the cancellation error
// (std::system_error(asio::error::operation_aborted)); the awaits that follow throw it too (asio's
// throw_if_cancelled), so an aborted task unwinds unless it deliberately resets its cancellation state.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/clock.h"
#include "rt/detail/store_result.h"
#include "rt/detail/wait_queue.h"
#include "rt/errors.h"
#include "rt/timed.h"

namespace brimlet::rt {

// Why a joined task produced no value.
struct JoinError {
  std::exception_ptr exception;  // what ended the task
  bool cancelled = false;        // the task was aborted and ended by an exception (normally the cancellation)

  bool is_cancelled() const noexcept { return cancelled; }
  // The task failed on its own (an exception escaped without an abort).
  bool is_failure() const noexcept { return !cancelled; }
  const char* what() const noexcept { return describe(exception); }
  [[noreturn]] void rethrow() const { std::rethrow_exception(exception); }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// A strand of its own over `executor`, for one task.
asio::any_io_executor task_strand(const asio::any_io_executor& executor);

struct TaskStateBase : WaitQueue, std::enable_shared_from_this<TaskStateBase> {
  explicit TaskStateBase(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;      // the task's strand
  asio::cancellation_signal signal;    // emitted only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  bool joined = false;                 // under the lock
  std::exception_ptr error;            // under the lock

  void abort();
  void finish_error(std::exception_ptr e);  // first finish wins
};

template <typename T>
struct TaskState : TaskStateBase {
  using TaskStateBase::TaskStateBase;
  std::optional<T> value;

  void finish_value(T v) {
    std::lock_guard lock(mutex);
    if (finished.load()) return;
    value.emplace(std::move(v));
    finished.store(true, std::memory_order_release);
    wake_all();
  }
  JoinResult<T> take() {
    std::lock_guard lock(mutex);
    if (joined) throw std::logic_error("task joined twice");
    joined = true;
    if (error) return std::unexpected(JoinError{error, abort_requested.load()});
    return std::move(*value);
  }
};

template <>
struct TaskState<void> : TaskStateBase {
  using TaskStateBase::TaskStateBase;
  void finish_value() {
    std::lock_guard lock(mutex);
    if (finished.load()) return;
    finished.store(true, std::memory_order_release);
    wake_all();
  }
  JoinResult<void> take() {
    std::lock_guard lock(mutex);
    if (joined) throw std::logic_error("task joined twice");
    joined = true;
    if (error) return std::unexpected(JoinError{error, abort_requested.load()});
    return {};
  }
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish_value();
    } else {
      T value = co_await std::move(task);
      state->finish_value(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) state->finish_error(error);
}

// Spawns a task's body on the task's strand, bound to its cancellation signal. Defined once in task.cpp rather
// than in every source that spawns: asio's spawn machinery is a large instantiation.
void start_task(const std::shared_ptr<TaskStateBase>& state, asio::awaitable<void> body);

// Runs `task` on a strand of its own over `executor` and blocks until it ends; rethrows what escapes it.
void block_on_void(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace detail

// Aborts a task from anywhere; copyable. Aborting a finished task does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}
  void abort() const {
    if (state_) state_->abort();
  }
  bool finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::TaskStateBase> state_;
};

// The handle of a spawned task. Dropping it detaches the task (it runs on; its result is dropped).
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  bool valid() const noexcept { return state_ != nullptr; }
  bool finished() const noexcept { return state_->finished.load(std::memory_order_acquire); }

  // Requests cancellation: the task's pending await completes with the cancellation error. Thread-safe.
  void abort() const { state_->abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the task and takes its result (once). If the joining coroutine is itself cancelled, the join
  // throws the cancellation error and the task runs on; it can be joined again.
  asio::awaitable<JoinResult<T>> join() {
    auto state = state_;
    auto result = co_await detail::park(state, [s = state.get()](detail::Waiter&) { return s->finished.load(); });
    if (!result.granted()) throw_cancelled();
    co_return state->take();
  }

  // join() that gives up after `limit` (the task runs on and can be joined again).
  asio::awaitable<Timed<JoinResult<T>>> join_for(Clock::duration limit, Clock& clock = system_clock()) {
    auto state = state_;
    auto result = co_await detail::park(
        state, [s = state.get()](detail::Waiter&) { return s->finished.load(); }, &clock, clock.now() + limit);
    if (result.timed_out()) co_return std::unexpected(TimedOut{});
    if (!result.granted()) throw_cancelled();
    co_return state->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a strand of its own over `executor`.
template <typename T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::task_strand(executor));
  detail::start_task(state, detail::run_task(state, std::move(task)));
  return TaskHandle<T>(std::move(state));
}

// spawn on the process runtime.
asio::any_io_executor process_executor();
template <typename T>
TaskHandle<T> spawn(asio::awaitable<T> task) {
  return spawn(process_executor(), std::move(task));
}

// Starts a task nobody joins. An exception that escapes it is logged with `what` naming the task (a cancellation
// at debug level, anything else as an error).
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what);
void spawn_detached(asio::awaitable<void> task, std::string what);

// Runs `task` on its own strand and blocks the calling thread until it ends; rethrows what escapes it. For the
// main thread and tests only: never call it on a runtime worker (it would hold the worker hostage).
template <typename T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  // Every result type goes through the one void spawn: a spawn per type instantiated asio's whole completion
  // machinery again for each, in every source that blocked on a task.
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(executor, std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(executor, detail::store_result(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace brimlet::rt

/*
 * Starts coroutines on strands of their own and carries their outcome to whoever needs it. A
 * joinable task records its end in a shared state that wakes the joiners, a detached one logs what
 * escapes, and a blocking call passes the result through a promise.
 */
#include "rt/task.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <string>

#include "logging/log.h"
#include "rt/runtime.h"

namespace brimlet::rt {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::rt";
}

namespace detail {

asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  // Unwraps a plain io_context executor so the strand sits on it directly; any other executor,
  // such as a strand, is wrapped as it is.
  if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

void TaskStateBase::abort() {
  if (finished.load(std::memory_order_acquire)) return;
  // Set before the emit is posted, so a join that finds the resulting error reports it as
  // cancelled.
  abort_requested.store(true, std::memory_order_release);
  asio::post(executor, [self = shared_from_this()] {
    // Checked again on the strand, as the task may have finished while this handler was queued;
    // `self` keeps the signal alive until then.
    if (!self->finished.load(std::memory_order_acquire)) self->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::finish_error(std::exception_ptr e) {
  std::lock_guard lock(mutex);
  // Under the lock, so a value or error recorded earlier stays. The error is stored before
  // `finished` is published and the joiners wake.
  if (finished.load()) return;
  error = std::move(e);
  finished.store(true, std::memory_order_release);
  wake_all();
}

// co_spawn's completion: only sees an exception when the task was aborted before it started.
struct TaskDone {
  std::shared_ptr<TaskStateBase> state;
  void operator()(std::exception_ptr e) const {
    if (e) state->finish_error(e);
  }
};

void start_task(const std::shared_ptr<TaskStateBase>& state, asio::awaitable<void> body) {
  // Binding the slot is what lets signal.emit() reach the task's pending await; the completion
  // handler's reference keeps that signal alive as long as the spawned coroutine.
  asio::co_spawn(state->executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), TaskDone{state}));
}

namespace {
// Owns the promise in its frame. If the frame is destroyed before the task ends, the blocked get()
// throws a broken-promise std::future_error instead of waiting on.
asio::awaitable<void> settle(asio::awaitable<void> task, std::promise<void> promise) {
  try {
    co_await std::move(task);
    promise.set_value();
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}
}  // namespace

void block_on_void(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  asio::co_spawn(task_strand(executor), settle(std::move(task), std::move(promise)), [](std::exception_ptr) {});
  future.get();
}

}  // namespace detail

asio::any_io_executor process_executor() { return process_runtime().executor(); }

namespace {

struct DetachedDone {
  std::string what;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    if (is_cancellation(e)) {
      logging::debug(kTarget, "[rt] detached task {} was cancelled", what);
    } else {
      logging::error(kTarget, "[rt] detached task {} failed: {}", what, describe(e));
    }
  }
};

}  // namespace

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  // No cancellation slot is bound, so there is no way to abort this task from here; the completion
  // handler owns the name it logs.
  asio::co_spawn(detail::task_strand(executor), std::move(task), DetachedDone{std::move(what)});
}

void spawn_detached(asio::awaitable<void> task, std::string what) {
  spawn_detached(process_executor(), std::move(task), std::move(what));
}

}  // namespace brimlet::rt

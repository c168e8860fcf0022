#pragma once
// Internal to src/rt: the one parking mechanism behind every waiting primitive (mutex, locks, semaphore, notify,
// channels, tokens, task join, sleeps). A coroutine that cannot proceed parks a Waiter on a WaitQueue; exactly one
// of three things takes it off again, whichever gets the queue's lock first: a waker (granted), a cancellation
// from the coroutine's cancellation slot (cancelled), or the clock at its deadline (timed_out). The completion is
// always posted to the waiting coroutine's executor, never run inline.
//
// Cancel-safety: a cancellation that arrives after the waiter was granted (the grant is already posted) is not
// lost; the coroutine sees `late_cancel` and the primitive hands the grant back (unlocks, releases, passes the
// permit on) before throwing the cancellation. This is what makes a lost race in a select or a timeout harmless.
//
// Threading rule (the same as asio's own): a coroutine's cancellation signal must be emitted on that coroutine's
// executor, which must be a strand when the io_context has several threads. rt::spawn gives every task a strand.
//
// Shutdown: a parked waiter keeps itself alive (and through its handler, the coroutine and whatever it holds), so
// a wait that nobody ends would outlive its runtime. Every parked waiter is therefore also listed with the
// execution context of its executor; when that context shuts down, the waits still parked are taken off their
// queues and their handlers destroyed without being run, as asio does with its own pending operations. A grant
// posted but never run is dropped the same way.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace brimlet::rt {

class Clock;
class ClockTimer;

namespace detail {

enum class WaitStatus : unsigned char { granted, cancelled, timed_out };

struct WaitResult {
  WaitStatus status = WaitStatus::granted;
  // A cancellation arrived after the waiter had been granted or had timed out (see the header comment).
  bool late_cancel = false;
  // What the waker handed over (primitive-specific).
  std::uintptr_t data = 0;

  bool granted() const noexcept { return status == WaitStatus::granted && !late_cancel; }
  bool timed_out() const noexcept { return status == WaitStatus::timed_out && !late_cancel; }
};

class WaitQueue;
class ParkedWaits;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(std::shared_ptr<WaitQueue> queue) noexcept : queue_(std::move(queue)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  // What the waiter asks for (permits, read or write...): set by the readiness check, read by wakers.
  std::uintptr_t arg = 0;
  // What an immediate grant hands over (set by the readiness check when it returns true).
  std::uintptr_t grant_data = 0;

  // From the cancellation slot (any thread that emits; see the threading rule).
  void on_cancel() noexcept;
  // From the clock at the deadline.
  void on_timeout() noexcept;

  virtual asio::any_io_executor executor() const = 0;

  // Takes the waiter off its queue, if still parked, and destroys its handler without running it (the context
  // that would have run it is shutting down).
  void abandon() noexcept;

 protected:
  // Posts the completion to the waiting coroutine's executor (`deferred`: as a continuation of the running
  // handler, asio::defer). Called exactly once.
  virtual void post_result(WaitResult result, bool deferred = false) = 0;
  // Destroys the handler without running it, after cutting the cancellation slot's hold on this waiter.
  virtual void drop_handler() noexcept = 0;
  bool cancel_requested() const noexcept { return cancel_requested_.load(std::memory_order_acquire); }

 private:
  friend class WaitQueue;
  friend class ParkedWaits;
  friend struct PendingGrant;
  friend void start_wait(const std::shared_ptr<Waiter>& waiter, bool (*ready)(void*, Waiter&), void* context,
                         Clock* clock, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<WaitQueue> queue_;
  // Guarded by the queue's mutex:
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::shared_ptr<Waiter> self_;  // set while queued: a parked waiter keeps itself alive
  std::shared_ptr<ClockTimer> timer_;
  std::atomic<bool> cancel_requested_{false};
  // The shutdown list of the executor's context, while parked: changed under both the queue's mutex and the
  // list's; the links are walked under the list's.
  ParkedWaits* parked_in_ = nullptr;
  Waiter* parked_prev_ = nullptr;
  Waiter* parked_next_ = nullptr;
};

// Grants on their way from a waiter's queue to its executor. A coroutine woken from a thread of no runtime (the
// HTTP driver's) can run, end and let its runtime be destroyed while that thread is still inside the post,
// releasing its copies of the executor: the runtime's end waits for the deliveries in flight before its context
// goes (Runtime::shutdown).
void begin_delivery() noexcept;
void end_delivery() noexcept;
// Returns once no delivery is in flight, or after `limit`.
void wait_for_deliveries(std::chrono::milliseconds limit) noexcept;

// A waiter taken off its queue whose grant is posted after the queue's lock is let go (WaitQueue::take): a
// coroutine resumed at once on another thread then does not find the lock still held.
struct PendingGrant {
  PendingGrant() = default;
  PendingGrant(PendingGrant&&) noexcept = default;
  PendingGrant& operator=(PendingGrant&& other) noexcept {
    post();
    waiter = std::move(other.waiter);
    timer = std::move(other.timer);
    data = other.data;
    deferred = other.deferred;
    return *this;
  }
  ~PendingGrant() { post(); }  // a grant is never lost, at worst posted late

  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<ClockTimer> timer;
  std::uintptr_t data = 0;
  bool deferred = false;  // see Waiter::post_result
  // Without the queue's lock. Does nothing when no waiter was taken.
  void post();
};

// A FIFO of parked waiters with the mutex that guards it and the primitive state around it.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue() = default;

  std::mutex mutex;

  // Lock held: a waiter left the queue by cancellation or timeout. Primitives whose first waiter can hold back
  // the others (permits, read/write) let the next ones in here.
  virtual void waiter_left() {}

  // All of the following need `mutex` held.
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }
  // Takes the waiter off the queue and posts `granted` with `data`.
  void wake(Waiter* waiter, std::uintptr_t data = 0);
  void wake_all(std::uintptr_t data = 0);
  // Takes the waiter off the queue like wake, leaving the grant to the caller to post once the lock is let go.
  PendingGrant take(Waiter* waiter, std::uintptr_t data = 0);
  // Takes every waiter off the queue and posts `cancelled` (used when a primitive is destroyed).
  void cancel_all();

 private:
  friend class Waiter;
  friend void start_wait(const std::shared_ptr<Waiter>& waiter, bool (*ready)(void*, Waiter&), void* context,
                         Clock* clock, std::chrono::steady_clock::time_point deadline);
  void push_back(const std::shared_ptr<Waiter>& waiter);
  // Unlinks and returns the waiter's self reference (which keeps it alive), and its timer to cancel.
  std::shared_ptr<Waiter> unlink(Waiter* waiter) noexcept;
  void finish(Waiter* waiter, WaitResult result);

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Checks readiness under the queue's lock and either completes at once or parks the waiter (with a deadline on
// `clock` when one is given).
void start_wait(const std::shared_ptr<Waiter>& waiter, bool (*ready)(void*, Waiter&), void* context, Clock* clock,
                std::chrono::steady_clock::time_point deadline);

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler handler, std::shared_ptr<WaitQueue> queue)
      : Waiter(std::move(queue)),
        handler_(std::move(handler)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        executor_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void install_cancellation() {
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(shared_from_this());
  }

  asio::any_io_executor executor() const override { return executor_; }

 private:
  struct CancelHandler {
    std::shared_ptr<Waiter> waiter;
    explicit CancelHandler(std::shared_ptr<Waiter> w) noexcept : waiter(std::move(w)) {}
    void operator()(asio::cancellation_type_t) noexcept { waiter->on_cancel(); }
  };

  // A completion that is destroyed without having run (its context shut down) drops the handler, which would
  // otherwise keep this waiter alive through the cancellation slot.
  struct Completion {
    std::shared_ptr<HandlerWaiter> self;
    WaitResult result;
    Completion(std::shared_ptr<HandlerWaiter> s, WaitResult r) noexcept : self(std::move(s)), result(r) {}
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (self) self->drop_handler();
    }
    void operator()() {
      auto waiter = std::move(self);
      waiter->invoke(result);
    }
  };

  void post_result(WaitResult result, bool deferred) override {
    Completion completion(std::static_pointer_cast<HandlerWaiter>(shared_from_this()), result);
    if (deferred)
      asio::defer(executor_, std::move(completion));
    else
      asio::post(executor_, std::move(completion));
  }

  void drop_handler() noexcept override {
    if (slot_.is_connected()) slot_.clear();
    Handler dropped(std::move(handler_));
  }

  void invoke(WaitResult result) {
    // On the coroutine's executor, so no emit runs concurrently with this clear.
    if (slot_.is_connected()) slot_.clear();
    if (result.status != WaitStatus::cancelled) result.late_cancel = cancel_requested();
    Handler handler(std::move(handler_));
    std::move(handler)(result);
  }

  Handler handler_;
  asio::cancellation_slot slot_;
  asio::any_io_executor executor_;
};

template <typename Ready>
bool call_ready(void* context, Waiter& waiter) {
  return (*static_cast<Ready*>(context))(waiter);
}

struct ParkInitiation {
  template <typename Handler, typename Ready>
  void operator()(Handler&& handler, std::shared_ptr<WaitQueue> queue, Ready ready, Clock* clock,
                  std::chrono::steady_clock::time_point deadline) const {
    using Impl = HandlerWaiter<std::decay_t<Handler>>;
    auto waiter = std::make_shared<Impl>(std::forward<Handler>(handler), std::move(queue));
    waiter->install_cancellation();
    start_wait(waiter, &call_ready<Ready>, &ready, clock, deadline);
  }
};

// Parks the calling coroutine on `queue` until woken. `ready(Waiter&)` runs under the queue's lock, first at once
// (true: complete without parking) and never again; wakers decide afterwards. With a clock, the wait ends with
// `timed_out` at `deadline`. `ready` must capture only trivially destructible values: it is written inside
// co_await expressions, where GCC 12 destroys a closure temporary twice (see rt/blocking.h).
template <typename Ready>
asio::awaitable<WaitResult> park(std::shared_ptr<WaitQueue> queue, Ready ready, Clock* clock = nullptr,
                                 std::chrono::steady_clock::time_point deadline = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitResult)>(
      ParkInitiation{}, asio::use_awaitable, std::move(queue), std::move(ready), clock, deadline);
}

}  // namespace detail
}  // namespace brimlet::rt

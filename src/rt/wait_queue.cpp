#include "rt/detail/wait_queue.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/clock.h"

namespace brimlet::rt::detail {

// The waiters parked by coroutines of one execution context, abandoned when it shuts down. An intrusive list, so
// that parking allocates nothing more. Lock order: a queue's mutex, then this list's.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  static ParkedWaits& of(const asio::any_io_executor& executor) {
    return asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
  }

  void add(Waiter* w) {
    std::lock_guard lock(mutex_);
    w->parked_in_ = this;
    w->parked_prev_ = nullptr;
    w->parked_next_ = head_;
    if (head_) head_->parked_prev_ = w;
    head_ = w;
  }

  void remove(Waiter* w) noexcept {
    std::lock_guard lock(mutex_);
    if (w->parked_prev_) {
      w->parked_prev_->parked_next_ = w->parked_next_;
    } else {
      head_ = w->parked_next_;
    }
    if (w->parked_next_) w->parked_next_->parked_prev_ = w->parked_prev_;
    w->parked_in_ = nullptr;
    w->parked_prev_ = w->parked_next_ = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> parked;
    {
      // A listed waiter is still parked, and so alive: leaving its queue takes this lock before it lets go of
      // its own reference.
      std::lock_guard lock(mutex_);
      for (Waiter* w = head_; w; w = w->parked_next_)
        if (auto alive = w->weak_from_this().lock()) parked.push_back(std::move(alive));
    }
    for (auto& w : parked) w->abandon();
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
};

asio::execution_context::id ParkedWaits::id;

Waiter::~Waiter() = default;

void Waiter::abandon() noexcept {
  std::shared_ptr<ClockTimer> timer;
  std::shared_ptr<Waiter> keep;
  {
    std::lock_guard lock(queue_->mutex);
    if (!self_) return;  // already on its way out
    timer = std::move(timer_);
    keep = queue_->unlink(this);
    queue_->waiter_left();
  }
  if (timer) timer->cancel();
  drop_handler();  // outside the queue's lock: the coroutine's locals may use the same primitive
}

void Waiter::on_cancel() noexcept {
  cancel_requested_.store(true, std::memory_order_release);
  std::shared_ptr<ClockTimer> timer;
  std::shared_ptr<Waiter> keep;
  {
    std::lock_guard lock(queue_->mutex);
    if (!self_) return;  // already granted or timed out: the completion reports late_cancel
    timer = std::move(timer_);
    keep = queue_->unlink(this);
    post_result({WaitStatus::cancelled, false, 0});
    queue_->waiter_left();
  }
  if (timer) timer->cancel();
}

void Waiter::on_timeout() noexcept {
  std::shared_ptr<Waiter> keep;
  std::lock_guard lock(queue_->mutex);
  if (!self_) return;
  timer_.reset();
  keep = queue_->unlink(this);
  post_result({WaitStatus::timed_out, false, 0});
  queue_->waiter_left();
}

void WaitQueue::push_back(const std::shared_ptr<Waiter>& waiter) {
  Waiter* w = waiter.get();
  w->self_ = waiter;
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++size_;
}

std::shared_ptr<Waiter> WaitQueue::unlink(Waiter* w) noexcept {
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  --size_;
  if (w->parked_in_) w->parked_in_->remove(w);  // before the self reference goes
  return std::move(w->self_);
}

namespace {
std::atomic<int> g_deliveries{0};
}  // namespace

void begin_delivery() noexcept { g_deliveries.fetch_add(1, std::memory_order_acq_rel); }
void end_delivery() noexcept { g_deliveries.fetch_sub(1, std::memory_order_acq_rel); }

void wait_for_deliveries(std::chrono::milliseconds limit) noexcept {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (g_deliveries.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void WaitQueue::finish(Waiter* w, WaitResult result) {
  auto timer = std::move(w->timer_);
  auto keep = unlink(w);
  begin_delivery();
  w->post_result(result);
  end_delivery();
  if (timer) timer->cancel();  // never calls back into a queue: safe under our lock
}

void WaitQueue::wake(Waiter* w, std::uintptr_t data) { finish(w, {WaitStatus::granted, false, data}); }

PendingGrant WaitQueue::take(Waiter* w, std::uintptr_t data) {
  PendingGrant grant;
  grant.timer = std::move(w->timer_);
  grant.waiter = unlink(w);
  grant.data = data;
  if (grant.waiter) begin_delivery();  // from here on, not parked where the runtime's end would find it
  return grant;
}

// Off its queue the waiter is as good as granted: a cancellation or a deadline that comes before the post finds
// it gone and leaves it alone (a cancellation then shows as late_cancel).
void PendingGrant::post() {
  if (!waiter) return;
  waiter->post_result({WaitStatus::granted, false, data}, deferred);
  waiter.reset();
  if (timer) timer->cancel();
  timer.reset();
  end_delivery();
}

void WaitQueue::wake_all(std::uintptr_t data) {
  while (head_) wake(head_, data);
}

void WaitQueue::cancel_all() {
  while (head_) finish(head_, {WaitStatus::cancelled, false, 0});
}

void start_wait(const std::shared_ptr<Waiter>& waiter, bool (*ready)(void*, Waiter&), void* context, Clock* clock,
                std::chrono::steady_clock::time_point deadline) {
  WaitQueue& queue = *waiter->queue_;
  std::unique_lock lock(queue.mutex);
  if (ready(context, *waiter)) {
    waiter->post_result({WaitStatus::granted, false, waiter->grant_data});
    return;
  }
  if (clock && clock->now() >= deadline) {
    waiter->post_result({WaitStatus::timed_out, false, 0});
    return;
  }
  queue.push_back(waiter);
  ParkedWaits::of(waiter->executor()).add(waiter.get());
  if (!clock) return;
  lock.unlock();
  // The clock may call back at once (on the executor), so the timer is armed without the queue's lock.
  auto timer = clock->call_at(deadline, waiter->executor(), [w = waiter] { w->on_timeout(); });
  lock.lock();
  if (waiter->self_) {
    waiter->timer_ = std::move(timer);
    return;
  }
  lock.unlock();
  timer->cancel();  // granted or cancelled meanwhile
}

}  // namespace brimlet::rt::detail

/*
 * Wakes parked coroutines and remembers wakes that found nobody parked, as a single permit or as a
 * count of notify_all calls to compare tickets with. Each grant is tagged with its source, which a
 * wait cancelled after its grant reads to decide whether to notify again.
 */
#include "rt/notify.h"

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {
namespace detail {
namespace {
constexpr std::uintptr_t kByAll = 0;
constexpr std::uintptr_t kByOne = 1;  // the wake carried notify_one's permit
}  // namespace

struct NotifyState : WaitQueue {
  bool permit = false;  // under `mutex`
  std::uint64_t epoch = 0;  // notify_all calls so far

  void notify_one(bool deferred = false) {
    // Declared outside the locked block so that the post comes after the mutex is released.
    PendingGrant grant;
    {
      std::lock_guard lock(mutex);
      if (Waiter* w = front()) {
        grant = take(w, kByOne);
        grant.deferred = deferred;
      } else {
        permit = true;
      }
    }
    grant.post();
  }
  bool take_permit() {
    if (!permit) return false;
    permit = false;
    return true;
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_all();
}

void Notify::notify_one() { state_->notify_one(false); }

void Notify::notify_one_deferred() { state_->notify_one(true); }

void Notify::notify_all() {
  std::lock_guard lock(state_->mutex);
  // Raised under the lock that readiness checks also hold: a wait with an older ticket either sees
  // the new epoch or is already parked for wake_all.
  ++state_->epoch;
  state_->wake_all(detail::kByAll);
}

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(state_->mutex);
  return Ticket{state_->epoch};
}

asio::awaitable<void> Notify::notified(Ticket ticket) {
  auto state = state_;
  auto result = co_await detail::park(state, [s = state.get(), ticket](detail::Waiter& w) {
    // Tested before the permit, so a ticket of 4 against epoch 5 completes without using up a
    // stored permit.
    if (s->epoch != ticket.epoch) {
      w.grant_data = detail::kByAll;
      return true;
    }
    w.grant_data = detail::kByOne;
    return s->take_permit();
  });
  if (result.granted()) co_return;
  // Only a kByOne grant used up a notification that another waiter could need.
  if (result.status == detail::WaitStatus::granted && result.data == detail::kByOne) state->notify_one();
  throw_cancelled();
}

bool Notify::try_notified() {
  std::lock_guard lock(state_->mutex);
  return state_->take_permit();
}

asio::awaitable<void> Notify::notified() {
  auto state = state_;
  if (try_notified()) co_return;
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter& w) {
    w.grant_data = detail::kByOne;
    // Tried again because a notify_one may have stored a permit since try_notified let go of the
    // lock.
    return s->take_permit();
  });
  if (result.granted()) co_return;
  if (result.status == detail::WaitStatus::granted && result.data == detail::kByOne) state->notify_one();
  throw_cancelled();
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->size();
}

}  // namespace brimlet::rt

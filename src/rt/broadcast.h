#pragma once
// A bounded broadcast channel (tokio's broadcast): every subscriber receives every message sent after it
// subscribed, in order. The channel keeps the last `capacity` messages; a receiver that falls further behind is
// not allowed to hold the senders back: its next receive reports `lagged` with how many it missed, and it goes on
// from the oldest message still kept. When every sender is gone, receivers drain what is left and then get
// `closed`. Receiving is cancel-safe (a cancelled receive consumes nothing). Messages are copied to each receiver.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/channel_error.h"
#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {

namespace detail {
template <typename T>
struct BroadcastState : WaitQueue {
  explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;  // all under `mutex`; message `seq` lives at ring[seq % capacity]
  std::uint64_t head = 0;              // oldest message kept
  std::uint64_t tail = 0;              // next message's sequence number
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // Lock held.
  std::expected<T, RecvError> take(std::uint64_t& next) {
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    if (next < tail) return *ring[next++ % capacity];
    if (senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    return std::unexpected(RecvError{RecvError::Kind::empty, 0});
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

// Copyable: the channel closes when the last sender is gone.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }

  // Sends to every current receiver and returns how many there are; with none, the message is dropped (0).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    if (s.tail - s.head == s.capacity) ++s.head;  // the oldest makes room; laggards will be told
    s.ring[s.tail % s.capacity].emplace(std::move(value));
    ++s.tail;
    s.wake_all();
    return s.receivers;
  }

  // A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  // Receives parked, waiting for a message (diagnostics and tests).
  std::size_t receivers_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->size();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Move-only; one task receives on it at a time.
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next message; `lagged` (then the receiver continues from the oldest kept message) or `closed`.
  asio::awaitable<std::expected<T, RecvError>> receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto got = state->take(next_);
        if (got || !got.error().empty()) co_return got;
      }
      const std::uint64_t next = next_;
      auto result = co_await detail::park(
          state, [s = state.get(), next](detail::Waiter&) { return next < s->tail || s->senders == 0; });
      if (!result.granted()) throw_cancelled();  // nothing was consumed
    }
  }

  // The next message, or `empty`, `lagged`, `closed`.
  std::expected<T, RecvError> try_receive() {
    if (!state_) return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    std::lock_guard lock(state_->mutex);
    return state_->take(next_);
  }

  // Another receiver on the same channel, starting from now.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) {
      std::lock_guard lock(state->mutex);
      --state->receivers;
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace brimlet::rt

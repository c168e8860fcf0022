#pragma once
// A one-shot channel: one value from one producer to one consumer, the async form of a promise/future pair. The
// receiver awaits receive(); if the sender is dropped without sending, the receiver gets a `closed` error instead
// of waiting forever (so a task that dies cannot strand the one awaiting its answer). Receiving is cancel-safe:
// a cancelled receive leaves the value in the channel for the next receive.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/channel_error.h"
#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {

namespace detail {
template <typename T>
struct OneshotState : WaitQueue {
  std::optional<T> value;  // all under `mutex`
  bool sender_alive = true;
  bool receiver_alive = true;

  bool settled() const { return value.has_value() || !sender_alive; }
  // Lock held.
  std::expected<T, RecvError> take() {
    if (value) {
      T v = std::move(*value);
      value.reset();
      sender_alive = false;  // nothing more will come
      return v;
    }
    if (!sender_alive) return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    return std::unexpected(RecvError{RecvError::Kind::empty, 0});
  }
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Sends the value; the sender is spent afterwards. When the receiver is gone (or the sender already spent),
  // the value comes back as the error.
  std::expected<void, T> send(T value) {
    auto state = std::move(state_);
    if (!state) return std::unexpected(std::move(value));
    std::lock_guard lock(state->mutex);
    if (!state->receiver_alive) {
      state->sender_alive = false;
      return std::unexpected(std::move(value));
    }
    state->value.emplace(std::move(value));
    state->wake_all();
    return {};
  }

  // A receive is parked, waiting for the value (diagnostics and tests).
  bool receiver_waiting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->empty();
  }

  // The receiver is gone: sending would be pointless.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      state->wake_all();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or `closed` when the sender was dropped without sending (or the value was already taken).
  asio::awaitable<std::expected<T, RecvError>> receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    auto result = co_await detail::park(state, [s = state.get()](detail::Waiter&) { return s->settled(); });
    if (!result.granted()) throw_cancelled();  // a value stays for the next receive
    std::lock_guard lock(state->mutex);
    co_return state->take();
  }

  // The value, `empty` when none yet, `closed` as for receive().
  std::expected<T, RecvError> try_receive() {
    if (!state_) return std::unexpected(RecvError{RecvError::Kind::closed, 0});
    std::lock_guard lock(state_->mutex);
    return state_->take();
  }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      state->value.reset();
      state->cancel_all();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace brimlet::rt

#pragma once
// Cooperative cancellation across tasks (tokio_util's CancellationToken). A token is a cheap shared handle:
// cancel() is sticky and thread-safe; a child token is cancelled with its parent but cancelling the child leaves
// the parent alone. Code checks is_cancelled() between steps or races `co_await token.cancelled()` against its
// work (see rt/select.h). This is separate from asio's per-operation cancellation (TaskHandle::abort), which
// interrupts one task's current await; a token reaches whole trees of tasks and the code that owns them.
#include <asio/awaitable.hpp>

#include <memory>

namespace brimlet::rt {

namespace detail {
struct TokenState;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // Cancels this token and all its descendants; wakes every cancelled() waiter. Idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // A token cancelled whenever this one is (at once, if this one already is).
  CancellationToken child_token() const;

  // Completes once the token is cancelled (at once if it is). Consumes nothing: any number of tasks may wait. If
  // the waiting coroutine is itself cancelled, throws the cancellation error.
  asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace brimlet::rt

#include "rt/cancellation.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {
namespace detail {

struct TokenState : WaitQueue, std::enable_shared_from_this<TokenState> {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<TokenState> parent;
  std::vector<TokenState*> children;  // under `mutex`; a child removes itself when destroyed

  ~TokenState() {
    if (!parent) return;
    std::lock_guard lock(parent->mutex);
    auto& kids = parent->children;
    kids.erase(std::remove(kids.begin(), kids.end(), this), kids.end());
  }

  void cancel() {
    std::vector<std::shared_ptr<TokenState>> kids;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load()) return;
      cancelled.store(true, std::memory_order_release);
      wake_all();
      kids.reserve(children.size());
      // A child in its destructor cannot be locked any more; it is gone for our purposes.
      for (TokenState* child : children) {
        if (auto kept = child->weak_from_this().lock()) kids.push_back(std::move(kept));
      }
      children.clear();
    }
    for (auto& child : kids) child->cancel();
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  child->parent = state_;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    state_->children.push_back(child.get());
  }
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter&) { return s->cancelled.load(); });
  if (!result.granted()) throw_cancelled();
}

}  // namespace brimlet::rt

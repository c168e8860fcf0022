#pragma once
// The answers the IPC transport was handed and has not yet written out in full, across all connections. The
// instance waits for them on its way out: a caller that asked it to quit is owed its answer, and closing the
// connections at once dropped an answer still queued behind what its client had not read yet.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace brimlet::platform::ipc {

class UnwrittenAnswers : public std::enable_shared_from_this<UnwrittenAnswers> {
 public:
  // One answer's place in the count, given back when the token goes: once the answer is written out, or when it
  // never will be (its connection closed). Tokens keep the count alive.
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<UnwrittenAnswers> owner) noexcept : owner_(std::move(owner)) {}
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    void release() noexcept {
      if (auto owner = std::exchange(owner_, nullptr)) owner->given_back();
    }
    std::shared_ptr<UnwrittenAnswers> owner_;
  };

  Token hand_over() {
    std::lock_guard lock(mutex_);
    ++count_;
    return Token(shared_from_this());
  }

  // True when none is left; false when the deadline passed first.
  bool wait_until_written(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return written_.wait_until(lock, deadline, [this] { return count_ == 0; });
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void given_back() noexcept {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) written_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::size_t count_ = 0;
};

}  // namespace brimlet::platform::ipc

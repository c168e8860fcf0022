#pragma once
// An async read-write lock: many readers or one writer, held across awaits without blocking a worker. Fair in
// FIFO order (a waiting writer holds back the readers that come after it, so writers are not starved); readers
// queued together are let in together. Cancel-safe like rt::Mutex.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace brimlet::rt {

namespace detail {
struct RwLockState;
}

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) noexcept : state_(std::move(state)) {}
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ~ReadGuard() { unlock(); }
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) noexcept : state_(std::move(state)) {}
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  ~WriteGuard() { unlock(); }
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

class RwLock {
 public:
  RwLock();
  ~RwLock();  // waiters still parked get the cancellation error
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  ReadGuard try_read();
  WriteGuard try_write();

  std::size_t readers() const;
  bool write_locked() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace brimlet::rt

#pragma once
// A statement that writes outside the pool's write transactions (an autocommit UPDATE, a deferred transaction's
// first write) waits for the lock in SQLite's busy handler, where neither the write turn nor a background writer
// holding the lock in slices can see it, and SQLite's own handler looks again only after sleeps growing to 100 ms,
// which miss the moment between one slice and the next. This handler counts the connection as a waiting writer
// while it waits (a slice then commits for it, and the next background transaction lets it in first) and looks
// at the lock every millisecond.
#include <atomic>
#include <chrono>
#include <memory>

struct sqlite3;

namespace brimlet::db::detail {

class LockWaitWatch {
 public:
  LockWaitWatch(sqlite3* db, std::shared_ptr<std::atomic<int>> waiting, std::chrono::milliseconds patience);
  ~LockWaitWatch();
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;
  // The connection waits no more (its statement got the lock, gave up, or the connection went back to the pool).
  void settle() noexcept;

 private:
  static int on_busy(void* self, int tries);
  static int on_commit(void* self);
  static void on_rollback(void* self);

  sqlite3* db_;
  std::shared_ptr<std::atomic<int>> waiting_;
  std::chrono::milliseconds patience_;
  bool counted_ = false;
  std::chrono::steady_clock::time_point since_{};
};

// While one is alive on a thread, a statement run there that meets a held lock answers SQLITE_BUSY at once instead
// of sleeping in the handler: its caller waits on a timer and leaves the thread to other work.
class NoSleepOnBusy {
 public:
  NoSleepOnBusy() noexcept;
  ~NoSleepOnBusy();
  NoSleepOnBusy(const NoSleepOnBusy&) = delete;
  NoSleepOnBusy& operator=(const NoSleepOnBusy&) = delete;
};

}  // namespace brimlet::db::detail

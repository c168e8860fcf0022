#include "db/lock_wait_watch.h"

#include <sqlite3.h>

#include <thread>

namespace brimlet::db::detail {
namespace {

thread_local int t_no_sleep = 0;

}  // namespace

NoSleepOnBusy::NoSleepOnBusy() noexcept { ++t_no_sleep; }
NoSleepOnBusy::~NoSleepOnBusy() { --t_no_sleep; }

LockWaitWatch::LockWaitWatch(sqlite3* db, std::shared_ptr<std::atomic<int>> waiting, std::chrono::milliseconds patience)
    : db_(db), waiting_(std::move(waiting)), patience_(patience) {
  sqlite3_busy_handler(db_, &LockWaitWatch::on_busy, this);
  sqlite3_commit_hook(db_, &LockWaitWatch::on_commit, this);
  sqlite3_rollback_hook(db_, &LockWaitWatch::on_rollback, this);
}

LockWaitWatch::~LockWaitWatch() {
  // The connection may outlive the watch by a moment (closing it can roll back): it must not call in here then.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  sqlite3_rollback_hook(db_, nullptr, nullptr);
  settle();
}

void LockWaitWatch::settle() noexcept {
  if (!counted_) return;
  counted_ = false;
  waiting_->fetch_sub(1);
}

int LockWaitWatch::on_busy(void* self, int tries) {
  auto* watch = static_cast<LockWaitWatch*>(self);
  // Its caller waits off the thread and asks again: it is no writer waiting here.
  if (t_no_sleep > 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    watch->since_ = now;
    if (!watch->counted_) {
      watch->counted_ = true;
      watch->waiting_->fetch_add(1);
    }
  }
  if (now - watch->since_ >= watch->patience_) {
    watch->settle();
    return 0;  // SQLITE_BUSY, as the busy timeout answered
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

int LockWaitWatch::on_commit(void* self) {
  static_cast<LockWaitWatch*>(self)->settle();
  return 0;
}

void LockWaitWatch::on_rollback(void* self) { static_cast<LockWaitWatch*>(self)->settle(); }

}  // namespace brimlet::db::detail

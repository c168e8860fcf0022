#include "db/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "db/pool.h"
#include "logging/log.h"

namespace brimlet::db::pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::pool";
// How long a writer that starts the log afresh waits for the readers and the other writers: short enough that the
// caller does not feel it.
constexpr std::chrono::milliseconds kRestartPatience{200};
// How far past the threshold the log may grow before the committing writer starts it again itself.
constexpr int kWriterRestartFactor = 2;

}  // namespace

Checkpointer::Checkpointer(std::function<DbResult<Connection>()> open, int threshold_pages)
    : open_(std::move(open)), threshold_pages_(threshold_pages) {}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::watch(Connection& conn) { sqlite3_wal_hook(conn.raw(), &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3* db, const char*, int pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  checkpointer->log_frames_.store(pages);
  if (pages >= checkpointer->threshold_pages_) checkpointer->request();
  // The log starts afresh only when a commit begins with every frame copied back and no reader in it. A writer
  // committing back to back (a large calendar's first pass, a mail backfill) never leaves that moment to the
  // thread's checkpoint, so the log grew by every commit's pages for as long as it went on (gigabytes over a pass
  // of 10,000 series). Far past the threshold the writer itself starts the log again, between its commits, as
  // SQLite's own checkpoint would. A reader that holds the log meanwhile would make every commit wait: after a
  // refusal the writer tries again only once the log has grown by another threshold.
  const int due_at = std::max(checkpointer->writer_restart_pages(), checkpointer->writer_retry_at_.load());
  if (pages >= due_at) {
    // The thread's round, if one is running, ends first: its checkpoint holds the log, and SQLite refuses a second
    // one at once instead of waiting.
    std::lock_guard round(checkpointer->round_mutex_);
    int log_frames = 0;
    const int rc = restart_log(db, log_frames);
    checkpointer->writer_retry_at_.store(rc == SQLITE_OK ? 0 : pages + checkpointer->threshold_pages_);
  }
  return SQLITE_OK;
}

int Checkpointer::restart_log(sqlite3* db, int& log_frames) {
  // Waits a moment for the readers and the other writers to step out of the log, so that the next commit starts it
  // afresh (and the size limit trims the file).
  sqlite3_busy_timeout(db, static_cast<int>(kRestartPatience.count()));
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log_frames, &copied);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  return rc;
}

int Checkpointer::writer_restart_pages() const { return kWriterRestartFactor * threshold_pages_; }

void Checkpointer::request() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  due_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_one();
}

void Checkpointer::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    thread.swap(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

std::uint64_t Checkpointer::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool Checkpointer::checkpoint(Connection& conn) {
  // Once the log is long enough for the writer to start it again, this thread stays out of its way: a checkpoint
  // here holds the log, and the writer's attempt would find it taken.
  if (log_frames_.load() >= writer_restart_pages()) return true;
  // Frames that a reader still needs stay in the log; a later commit asks again.
  std::lock_guard round(round_mutex_);
  if (auto done = conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
    logging::warn(kTarget, "[db] checkpoint 실패: {}", done.error().text());
    return false;
  }
  return true;
}

void Checkpointer::loop() {
  std::optional<Connection> conn;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopped_; });
    if (stopped_) break;
    due_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = open_();
      if (opened) {
        conn.emplace(std::move(*opened));
      } else {
        logging::warn(kTarget, "[db] checkpoint 연결 실패: {}", opened.error().text());
      }
    }
    if (conn && !checkpoint(*conn)) conn.reset();
    lock.lock();
    ++runs_;
  }
  // Closed here, on the thread that used it.
  lock.unlock();
  conn.reset();
}

}  // namespace brimlet::db::pool

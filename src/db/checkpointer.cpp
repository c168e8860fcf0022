#include "db/checkpointer.h"

#include <sqlite3.h>

#include <optional>

#include "logging/log.h"

namespace brimlet::db::pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::pool";

}  // namespace

Checkpointer::Checkpointer(std::function<DbResult<Connection>()> open, int threshold_pages)
    : open_(std::move(open)), threshold_pages_(threshold_pages) {}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::watch(Connection& conn) { sqlite3_wal_hook(conn.raw(), &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (pages >= checkpointer->threshold_pages_) checkpointer->request();
  return SQLITE_OK;
}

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
    if (conn) {
      // Frames that a reader still needs stay in the log; a later commit asks again.
      if (auto done = conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
        logging::warn(kTarget, "[db] checkpoint 실패: {}", done.error().text());
        conn.reset();
      }
    }
    lock.lock();
    ++runs_;
  }
  // Closed here, on the thread that used it.
  lock.unlock();
  conn.reset();
}

}  // namespace brimlet::db::pool

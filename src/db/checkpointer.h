#pragma once
// Copies the write-ahead log back into the database file on a thread of its own. SQLite's automatic checkpoint
// runs inside the COMMIT that crosses the threshold, so whichever writer happens to cross it (an autosave, a sync
// batch) waits for tens of megabytes to be copied and synced. Here the commit only signals, and a PASSIVE
// checkpoint, which never blocks writers or readers, runs on the thread's own connection.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "db/sqlite.h"

namespace brimlet::db::pool {

class Checkpointer {
 public:
  // `open` makes the thread's connection (when first needed and again after a failure); a commit that leaves at
  // least `threshold_pages` frames in the log asks for a checkpoint.
  Checkpointer(std::function<DbResult<Connection>()> open, int threshold_pages);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Replaces the connection's automatic checkpoint with a signal to this object, which must outlive it.
  void watch(Connection& conn);

  // Waits for a running checkpoint, then closes the thread's connection; later requests are ignored.
  void stop();

  // Checkpoints run so far (successful or not).
  std::uint64_t runs() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  static int restart_log(sqlite3* db, int& log_frames);
  int writer_restart_pages() const;
  void request();
  void loop();
  // One round on the thread's connection; false when the connection failed and must be opened again.
  bool checkpoint(Connection& conn);

  std::function<DbResult<Connection>()> open_;
  const int threshold_pages_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopped_ = false;
  std::uint64_t runs_ = 0;
  // The log's length at which a committing writer may try to start it again (0: at the usual point).
  std::atomic<int> writer_retry_at_{0};
  // The log's length after the latest commit.
  std::atomic<int> log_frames_{0};
  // Held by a checkpoint of the thread and by a writer starting the log again.
  std::mutex round_mutex_;
  std::thread thread_;
};

}  // namespace brimlet::db::pool

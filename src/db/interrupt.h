#pragma once
// Stopping a statement part-way: while a guard lives, SQLite asks `stop` every few thousand virtual-machine steps
// of the connection, and a true answer ends the running statement with SQLITE_INTERRUPT (its step fails; the
// connection stays usable). For reads whose cost the caller cannot bound in advance (a search) and whose caller
// may leave or run out of time. One guard per connection at a time; it must not outlive the connection's lease.
#include <functional>

#include "db/sqlite.h"

namespace brimlet::db {

class InterruptWhen {
 public:
  // Every `steps` instructions; an empty `stop` installs nothing.
  InterruptWhen(Connection& conn, std::function<bool()> stop, int steps = 4096);
  ~InterruptWhen();
  InterruptWhen(const InterruptWhen&) = delete;
  InterruptWhen& operator=(const InterruptWhen&) = delete;

  // Whether `stop` said yes at least once (the statement that failed was cut, not broken).
  bool fired() const noexcept { return fired_; }

 private:
  static int on_progress(void* self);
  sqlite3* handle_ = nullptr;
  std::function<bool()> stop_;
  bool fired_ = false;
};

}  // namespace brimlet::db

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

// A read given a budget: the connection's running statement ends with SQLITE_INTERRUPT once it has run at least
// `instructions` virtual-machine instructions from here, and at most two granules more and the few up to SQLite's
// next check at a jump (its first call can come early by what a kept statement ran in its earlier uses, so calls
// are counted a granule apart). A loop over rows runs a few instructions per row, so the budget bounds the rows a
// read looks at when only the rows it gives can be counted. Same rules as a guard above.
class InstructionBudget {
 public:
  static constexpr int kGranule = 512;
  InstructionBudget(Connection& conn, int instructions);

  // Whether the budget ran out (the statement's failed step was the cut).
  bool spent() const noexcept { return guard_.fired(); }

 private:
  int granules_left_;
  InterruptWhen guard_;
};

}  // namespace brimlet::db

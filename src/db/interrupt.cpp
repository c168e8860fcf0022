/*
 * Puts a stop question into SQLite's progress handler; once answered yes, it stays yes until the
 * guard removes the handler.
 */
#include "db/interrupt.h"

#include <sqlite3.h>

namespace brimlet::db {

InterruptWhen::InterruptWhen(Connection& conn, std::function<bool()> stop, int steps) : stop_(std::move(stop)) {
  if (!stop_ || !conn) return;
  handle_ = conn.raw();
  sqlite3_progress_handler(handle_, steps, &InterruptWhen::on_progress, this);
}

InterruptWhen::~InterruptWhen() {
  if (handle_ != nullptr) sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
}

int InterruptWhen::on_progress(void* self) {
  auto* guard = static_cast<InterruptWhen*>(self);
  if (guard->fired_) return 1;
  if (!guard->stop_()) return 0;
  guard->fired_ = true;
  return 1;
}

// 1,000 instructions round up to 2 granules and the third call stops the read, 1,024 instructions
// after the first.
InstructionBudget::InstructionBudget(Connection& conn, int instructions)
    : granules_left_((instructions + kGranule - 1) / kGranule), guard_(conn, [this] { return --granules_left_ < 0; }, kGranule) {}

}  // namespace brimlet::db

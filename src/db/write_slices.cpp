#include "db/write_slices.h"

#include <sqlite3.h>

#include "rt/yield.h"

namespace brimlet::db::pool {

asio::awaitable<DbResult<Connection*>> WriteSlices::connection() {
  if (!open_) {
    // Between two slices the worker serves what queued meanwhile: the writer that made the last one commit may be
    // a command whose task has not run yet.
    if (committed_) {
      co_await rt::yield_now();
    }
    auto opened = co_await begin_background_immediate(pool_);
    if (!opened) co_return std::unexpected(opened.error());
    open_.emplace(std::move(*opened));
    opened_at_ = std::chrono::steady_clock::now();
    units_ = 0;
  }
  co_return &open_->tx.conn();
}

DbResult<bool> WriteSlices::commit() {
  auto slice = std::move(*open_);
  open_.reset();
  units_ = 0;
  committed_ = true;
  auto committed = slice.tx.commit();
  log_write_duration("write_slice_hold", std::chrono::steady_clock::now() - opened_at_, committed.has_value());
  if (!committed) return std::unexpected(committed.error());
  return true;
}

DbResult<bool> WriteSlices::unit_done() {
  if (!open_) return false;
  ++units_;
  // A statement that failed badly (a full disk, an I/O error) ends the transaction in SQLite itself: the units
  // before it are gone, and the slice is given up at once rather than letting the next ones commit on their own.
  if (!open_->tx.conn().in_transaction()) {
    open_.reset();
    units_ = 0;
    return std::unexpected(DbError::from_sqlite(SQLITE_ERROR, "the write slice's transaction ended before its commit"));
  }
  if (pool_->foreground_writers_waiting() == 0 && std::chrono::steady_clock::now() - opened_at_ < hold_cap_)
    return false;
  return commit();
}

DbResult<bool> WriteSlices::finish() {
  if (!open_) return false;
  return commit();
}

}  // namespace brimlet::db::pool

#include "db/write_run.h"

#include "db/write_health.h"
#include "rt/yield.h"

namespace brimlet::db::pool {

asio::awaitable<DbResult<Connection*>> WriteRun::begin() {
  rollback();
  const bool overdue = std::chrono::steady_clock::now() - taken_at_ >= hold_cap_;
  if (conn_ && (pool_->foreground_writers_waiting() > 0 || (overdue && pool_->writers_queued() > 0))) {
    end();
    co_await rt::yield_now();
  }
  if (!conn_) {
    // The connection first, then the turn, as every writer takes them: the holder of the turn never waits for a
    // connection that a writer queued behind it holds.
    auto conn = co_await pool_->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto turn = co_await pool_->take_write_turn();
    if (!turn) co_return std::unexpected(turn.error());
    conn_.emplace(std::move(*conn));
    turn_ = std::move(*turn);
    taken_at_ = std::chrono::steady_clock::now();
  }
  auto began = co_await begin_in_held_turn(conn_->get());
  if (!began) {
    end();
    co_return std::unexpected(began.error());
  }
  co_return &conn_->get();
}

DbResult<void> WriteRun::commit() {
  if (!conn_ || !conn_->get().in_transaction())
    return std::unexpected(DbError::from_sqlite(1, "no transaction of the run is open"));
  auto done = conn_->get().exec("COMMIT");
  if (!done) return done;
  write_health::note_written();
  return {};
}

void WriteRun::rollback() noexcept {
  if (conn_ && conn_->get().in_transaction()) (void)conn_->get().exec("ROLLBACK");
}

void WriteRun::end() noexcept {
  rollback();
  turn_.release();
  conn_.reset();
}

}  // namespace brimlet::db::pool

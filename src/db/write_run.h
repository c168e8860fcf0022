#pragma once
// A writer's run of small write transactions in one write turn. A search saving the headers it fetched, one
// transaction per message with several folders saving side by side, took the turn for each message, and every
// commit handed it to a writer whose task was not running yet: the lock stood idle between most transactions. A
// run keeps the turn (and its connection) from one of its transactions to the next while only other runs wait, lets
// an ordinary writer in at its next transaction, hands over to the queue at its hold cap, and gives both back when
// it ends.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "db/pool.h"

namespace brimlet::db::pool {

inline constexpr std::chrono::milliseconds kWriteRunHold{50};

class WriteRun {
 public:
  explicit WriteRun(PoolHandle pool, std::chrono::milliseconds hold_cap = kWriteRunHold)
      : pool_(std::move(pool)), hold_cap_(hold_cap) {}
  WriteRun(const WriteRun&) = delete;
  WriteRun& operator=(const WriteRun&) = delete;
  ~WriteRun() { end(); }

  // Opens the run's next transaction ("BEGIN IMMEDIATE"), taking the turn first when the run does not hold it.
  asio::awaitable<DbResult<Connection*>> begin();
  DbResult<void> commit();
  void rollback() noexcept;
  // Rolls back an open transaction and gives the turn and the connection back: before the writer writes outside
  // the run or waits for anything else, since a writer queued behind the turn could be what it waits for.
  void end() noexcept;
  bool holds_turn() const noexcept { return conn_.has_value(); }

 private:
  PoolHandle pool_;
  std::chrono::milliseconds hold_cap_;
  std::optional<PooledConnection> conn_;
  WriteTurn turn_;
  std::chrono::steady_clock::time_point taken_at_{};
};

}  // namespace brimlet::db::pool

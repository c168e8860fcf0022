#pragma once
// Background writes of many small units (a pull's rows) in transactions of a bounded hold: units run one after the
// other on the open transaction, which commits as soon as an ordinary writer waits for the write turn or once it
// has held the lock for the cap; the next unit opens a new one. Without slices every row was a commit of its own,
// back to back, and a user's edit found the lock free only by chance.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "db/pool.h"

namespace brimlet::db::pool {

class WriteSlices {
 public:
  WriteSlices(PoolHandle pool, std::chrono::milliseconds hold_cap) : pool_(std::move(pool)), hold_cap_(hold_cap) {}
  // The connection of the open slice, opening one (through the background gate) when none is open.
  asio::awaitable<DbResult<Connection*>> connection();
  // Called after each unit: commits the slice when a writer waits or the cap is reached. True when it committed;
  // an error when the slice was lost (its transaction ended or its commit failed): none of its units is stored.
  DbResult<bool> unit_done();
  // Commits the open slice, if any.
  DbResult<bool> finish();
  // Units written since the last commit.
  int uncommitted_units() const noexcept { return units_; }

 private:
  DbResult<bool> commit();
  PoolHandle pool_;
  std::chrono::milliseconds hold_cap_;
  std::optional<BackgroundTransaction> open_;
  std::chrono::steady_clock::time_point opened_at_{};
  int units_ = 0;
  bool committed_ = false;  // a slice was committed before
};

}  // namespace brimlet::db::pool

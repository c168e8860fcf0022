#pragma once
// Removing an operation whose local effect was undone. A dropped move leaves its messages in the source folder on
// the server, so permanent deletions queued meanwhile against its target are carried over to the source, in the
// same transaction as the removal.
#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/types.h"

namespace brimlet::mail::op_queue {

// Never fails toward the caller: on a database error the row stays, unleased with the error text, and is skipped.
asio::awaitable<void> discard(db::pool::PoolHandle pool, const PendingOp& op, const std::vector<std::string>& keys,
                              BlockedSet& blocked, DrainReport& report);

}  // namespace brimlet::mail::op_queue

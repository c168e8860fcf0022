#pragma once
// The queue's part of the start: orphaned Sent-copy files go first, then every account's queue is kicked.
#include <asio/awaitable.hpp>

#include "db/pool.h"

namespace brimlet::mail::op_queue {

asio::awaitable<void> cleanup_then_kick_all(db::pool::PoolHandle pool);

}  // namespace brimlet::mail::op_queue

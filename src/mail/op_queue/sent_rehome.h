#pragma once
// A Sent copy queued while the account's folder list named no server Sent folder waits on the local one (a send
// right after sign-in goes out before the first folder list is stored). Once the list names one, the copy and
// its message's membership move there, so that the upload goes out like any other.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::op_queue {

// How many waiting copies moved to the server's Sent folder; none while the account has no such folder.
asio::awaitable<std::expected<std::int64_t, std::string>> rehome_waiting_sent_copies(db::pool::PoolHandle pool,
                                                                                    std::string account_id);

}  // namespace brimlet::mail::op_queue

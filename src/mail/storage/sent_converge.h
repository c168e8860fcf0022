#pragma once
// A sent IMAP message becomes an ordinary synced message, with the flags of its server Sent copy, once that copy
// has a UID and no pushed draft copy or Outbox membership remains.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::storage {

// The number of rows changed. `now` is the RFC 3339 time written to updated_at.
asio::awaitable<std::expected<std::int64_t, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string now);

// One message, right after its upload to the Sent folder; true when its row changed.
asio::awaitable<std::expected<bool, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                               std::string local_message_id);

}  // namespace brimlet::mail::storage

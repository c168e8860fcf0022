#pragma once
// One sent message becomes 'synced' right after its upload, once the server's copy in a Sent folder is known by
// UID: the same condition as the account-wide sweep of the synchronisation, applied to one message.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::storage {

// Converges one message; true when its row changed.
asio::awaitable<std::expected<bool, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                               std::string local_message_id);

}  // namespace brimlet::mail::storage

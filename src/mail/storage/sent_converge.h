#pragma once
// A sent message becomes 'synced' once the server's copy in a Sent folder is known by UID. One condition decides
// it, whether one message is settled right after its upload or a whole account is swept.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::storage {

// The WHERE condition on `messages` (aliased as the table itself) shared by every form of the convergence.
extern const std::string_view kSentConvergeCondition;

// Converges one message; true when its row changed.
asio::awaitable<std::expected<bool, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                               std::string local_message_id);

}  // namespace brimlet::mail::storage

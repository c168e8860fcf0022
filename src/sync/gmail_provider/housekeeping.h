#pragma once
// What the pass finishes after its messages are in step: sent messages whose server copy the pass has now seen
// become ordinary synced messages. Never fails the pass but through cancellation.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

asio::awaitable<std::expected<void, SyncError>> gmail_housekeeping(const GmailApiSyncProvider& provider,
                                                                   std::string account_id,
                                                                   rt::CancellationToken token);

// The rows that became "synced".
asio::awaitable<std::expected<std::int64_t, std::string>> converge_gmail_sent_to_synced(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       std::string now);

}  // namespace brimlet::sync::gmail_provider

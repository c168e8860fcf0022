#pragma once
// The Gmail operations of a server search: the ids a query matches (one page), and the hits not yet stored read and
// saved one at a time. The caller runs them under the synchroniser's renewal after a refused token.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

// The first page only, ids in the server's order. A label narrows the search only when exactly one is given.
asio::awaitable<std::expected<std::vector<std::string>, SyncError>> search_message_ids(
    const gmail::GmailClient& client, std::string query, std::vector<std::string> label_ids, std::uint32_t max_count);

// The number of saves that came back applied. One message never ends the run: a 404, another refusal or a failed
// save is logged and skipped; a refused token (so the caller can renew it and run the batch again), a cancelled
// wait and a failed folder read end it. A cancellation seen between messages ends it with the count so far.
asio::awaitable<std::expected<std::uint64_t, SyncError>> fetch_and_save_messages(
    const gmail::GmailClient& client, const GmailApiSyncProvider& provider, std::string account_id,
    std::vector<std::string> message_ids, rt::CancellationToken token);

}  // namespace brimlet::sync::gmail_provider

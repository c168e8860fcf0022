#pragma once
// What the pass finishes after its messages are in step, work the compose and send paths could not finish at the
// time: drafts still waiting for their push, server drafts of messages already sent, sent messages whose server
// copy the pass has now seen, and server drafts of drafts deleted here. Each step picks its work from the database
// again on every pass, so whatever failed is tried again by the next one; only cancellation fails the pass.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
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

// The drafts side the steps call, built with the outbox and installed at start. Until then each call fails with
// a keyed text, which the step logs as a failure to retry.
struct DraftHousekeepingCalls {
  using Call = std::function<asio::awaitable<std::expected<void, std::string>>(
      db::pool::PoolHandle pool, std::string account_id, std::string message_id)>;
  Call push_gmail_draft;          // the row's content as the account's Gmail draft
  Call cleanup_sent_gmail_draft;  // the server draft of a sent row removed and unmapped
};
DraftHousekeepingCalls& draft_housekeeping_calls();

}  // namespace brimlet::sync::gmail_provider

#pragma once
// A run's retry of the ledger's messages: each read again from Gmail and saved (or deleted locally when gone),
// dead letters left to their period, and what happened written back under the ledger lock.
#include <asio/awaitable.hpp>

#include <expected>
#include <set>
#include <string>

#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

// Fails only when the account stops (cancelled) or the server refuses the token again (authentication); every
// other failure counts against its id.
asio::awaitable<std::expected<void, SyncError>> retry_pending_failures(GmailApiSyncProvider& provider,
                                                                       gmail::GmailClient client,
                                                                       std::string account_id,
                                                                       std::set<std::string> leave_out,
                                                                       LabelMap labels);

}  // namespace brimlet::sync::gmail_provider

#pragma once
// After every cursor commit: the ledger's messages retried, then one batch of the older re-check, a walk of 200
// stored messages per pass below the last reconcile's boundary, newest first, re-reading each from Gmail so that
// label changes and deletions reach mail no history span or window covers any more.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

// A message that stops the batch on a passing failure this many passes running goes to the ledger instead, so
// that one id failing for good cannot hold the walk at the same place forever.
inline constexpr std::int64_t kRecheckStallPasses = 3;
// {"id", "passes"}: the id the last stopped batches stopped on, and how many passes running.
inline constexpr std::string_view kOlderRecheckStallKey = "gmailOlderRecheckStall";

// The number of messages the re-check examined (0 when no batch ran). Fails with an auth or cancelled error, or
// with the ledger retry's error; every other failure of the re-check is logged and the batch runs again next pass.
asio::awaitable<std::expected<std::uint64_t, SyncError>> post_commit_maintenance(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id, const LabelMap& labels,
    std::vector<std::string> failed, rt::CancellationToken token);

// One batch (no ledger retry).
asio::awaitable<std::expected<std::uint64_t, SyncError>> recheck_older_batch(GmailApiSyncProvider& provider,
                                                                             const gmail::GmailClient& client,
                                                                             std::string account_id,
                                                                             const LabelMap& labels,
                                                                             rt::CancellationToken token);

}  // namespace brimlet::sync::gmail_provider

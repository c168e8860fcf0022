#pragma once
// The account rebuilt when its history cannot be used (the cursor expired, or stored mail without a cursor): a
// fresh history id, every message of the 90-day window read again, local mail of the last 80 days the listing
// lacks asked about one by one, the older re-check started at the 80-day boundary, the cursor committed.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "gmail/client.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

inline constexpr std::chrono::seconds kReconcileLocalSpan{6'912'000};  // 80 days

// The boundary in the stored internal_date form (whole seconds, "+00:00").
std::string reconcile_boundary(std::chrono::system_clock::time_point now);

// The number of listed ids (less those whose read answered not found).
asio::awaitable<std::expected<std::uint64_t, SyncError>> reconcile_full(GmailApiSyncProvider& provider,
                                                                        const gmail::GmailClient& client,
                                                                        std::string account_id,
                                                                        const LabelMap& labels,
                                                                        rt::CancellationToken token);

}  // namespace brimlet::sync::gmail_provider

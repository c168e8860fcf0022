#pragma once
// Where a pass starts (the stored cursor, the snapshot of an unfinished first window, or stored mail without
// either), the first window of 90 days with its snapshot taken before the listing, and the window sync the full
// reconcile runs too.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

inline constexpr std::int64_t kWindowDays = 90;
inline constexpr std::uint32_t kWindowPageSize = 500;
inline constexpr std::size_t kIdChunk = 200;
// Metadata reads saved to one write transaction: a listing page's worth. Every commit writes out each index page
// its batch touched, and a message's rows touch a page of nearly every index, so a hundred to a transaction spent
// more on commits than on the rows; five hundred hold the write lock for a few hundred milliseconds.
inline constexpr std::size_t kSaveBatch = 500;

struct StartDecision {
  enum class Kind { cursor, initial_snapshot, no_baseline };
  Kind kind = Kind::no_baseline;
  std::string history_id;  // the cursor or the snapshot
};

asio::awaitable<std::expected<StartDecision, SyncError>> sync_start(GmailApiSyncProvider& provider,
                                                                    const gmail::GmailClient& client,
                                                                    std::string account_id);

struct WindowResult {
  std::set<std::string> listed;     // less the ids whose read answered not found
  std::vector<std::string> failed;  // in the order the failures happened
};

// `skip_stored`: messages already stored are not read again (the first window and its resumption).
asio::awaitable<std::expected<WindowResult, SyncError>> sync_window(GmailApiSyncProvider& provider,
                                                                    const gmail::GmailClient& client,
                                                                    std::string account_id, const LabelMap& labels,
                                                                    rt::CancellationToken token, bool skip_stored);

// The window from the snapshot, the cursor committed at the snapshot, the snapshot dropped, the maintenance run;
// the number of listed messages.
asio::awaitable<std::expected<std::uint64_t, SyncError>> initial_full_sync(GmailApiSyncProvider& provider,
                                                                           const gmail::GmailClient& client,
                                                                           std::string account_id,
                                                                           const LabelMap& labels,
                                                                           std::string snapshot,
                                                                           rt::CancellationToken token);

}  // namespace brimlet::sync::gmail_provider

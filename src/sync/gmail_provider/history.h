#pragma once
// One account brought up to date from its history cursor: only message ids are taken from the records, labels
// and folders always come from a fresh metadata read, so the outcome does not depend on how the server grouped
// its records. An expired cursor (404) hands over to the full reconcile.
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

struct HistoryChanges {
  std::set<std::string> deleted;
  std::set<std::string> refresh;  // added or relabelled, less the deleted
  std::set<std::string> added;    // less the deleted: added and deleted within the span is only deleted
  std::uint64_t count() const noexcept { return deleted.size() + refresh.size(); }
};
HistoryChanges classify_history(const std::vector<gmail::GmailHistoryRecord>& records);

// The number of deleted plus refreshed ids (fixed once the history is classified), or the reconcile's count.
asio::awaitable<std::expected<std::uint64_t, SyncError>> incremental_history_sync(GmailApiSyncProvider& provider,
                                                                                  const gmail::GmailClient& client,
                                                                                  std::string account_id,
                                                                                  std::string start_history_id,
                                                                                  const LabelMap& labels,
                                                                                  rt::CancellationToken token);

}  // namespace brimlet::sync::gmail_provider

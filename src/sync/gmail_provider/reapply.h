#pragma once
// Bringing local copies back in line with Gmail after it refused a queued change: each message is read again and
// saved from the server's labels with the queue's guard off (the refused operation is the one being undone), or
// deleted locally when Gmail no longer has it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

struct ReapplyOutcome {
  std::uint64_t failed = 0;  // ids whose local copy could not be brought back
  bool changed = false;      // a message was rewritten or deleted
};

// Under the account's "mail" lock (waited for), with one renewal after a refused token, which starts the list
// again. Per-message failures are counted, not returned.
asio::awaitable<std::expected<ReapplyOutcome, SyncError>> reapply(GmailApiSyncProvider& provider,
                                                                  std::string account_id,
                                                                  std::vector<std::string> remote_ids);

// The per-message body, with a client.
asio::awaitable<std::expected<ReapplyOutcome, SyncError>> reapply_messages(GmailApiSyncProvider& provider,
                                                                           gmail::GmailClient client,
                                                                           std::string account_id,
                                                                           const std::vector<std::string>& remote_ids);

}  // namespace brimlet::sync::gmail_provider

#pragma once
// One full pass of a Gmail account under its mail lock, the whole pass run once more after a refused token:
// folders, the start decision and its branch (history, first window, or reconcile), housekeeping, folder counts.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

struct GmailSyncStatus {
  bool success = true;
  std::int64_t mailboxes_synced = 0;
  std::int64_t messages_synced = 0;
  std::string message;  // "gmail sync: <folders> folders, <messages> messages"
};

std::string pass_summary(std::int64_t folders, std::int64_t messages);

asio::awaitable<std::expected<GmailSyncStatus, SyncError>> sync_account(GmailApiSyncProvider& provider,
                                                                        std::string account_id);
asio::awaitable<std::expected<GmailSyncStatus, SyncError>> sync_account_with(GmailApiSyncProvider& provider,
                                                                             const gmail::GmailClient& client,
                                                                             std::string account_id,
                                                                             rt::CancellationToken token);

// The labels-to-folders step alone, no message read; the caller renews a refused token.
asio::awaitable<std::expected<std::vector<mail::storage::Folder>, SyncError>> sync_folders_only(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id);

// The first discovery: the folders only, under the mail lock, with one renewal after a refused token, and the mail
// change event on success; the number of folders.
asio::awaitable<std::expected<std::uint64_t, SyncError>> discover_gmail_folders(GmailApiSyncProvider& provider,
                                                                                std::string account_id);

}  // namespace brimlet::sync::gmail_provider

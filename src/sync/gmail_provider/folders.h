#pragma once
// The first step of every pass: the account's labels as folder rows (the all-mail folder first, then each label
// that holds mail), the local Outbox made sure of, and the label map the later steps place messages with.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "mail/storage/gmail_folders.h"
#include "mail/storage/records.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

struct FolderPlan {
  std::vector<mail::storage::gmail::GmailFolderSpec> specs;
  // Some label of the answer has a system folder kind; an answer without one is taken as partial, and no row is
  // removed for it.
  bool has_system_labels = false;
};
FolderPlan plan_folders(const std::vector<gmail::GmailLabel>& labels);

asio::awaitable<std::expected<std::vector<mail::storage::Folder>, SyncError>> sync_folders_with(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id);

// full_path (label id, or the all-mail sentinel) -> folder id.
LabelMap label_map_of(const std::vector<mail::storage::Folder>& folders);

}  // namespace brimlet::sync::gmail_provider

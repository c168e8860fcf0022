#include "sync/gmail_provider/folders.h"

#include "ascii/ascii.h"
#include "gmail/label_kinds.h"
#include "gmail/sync_reads.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kFoldersTarget = "brimlet_desktop_lib::sync::gmail_provider::folders";

std::string label_upper_ascii(std::string_view text) { return ascii::upper(text); }

bool never_a_folder(std::string_view label_id) {
  const std::string upper = label_upper_ascii(label_id);
  return upper == "CHAT" || upper == "UNREAD" || upper == "STARRED" || upper == "CATEGORY_PERSONAL";
}

}  // namespace

FolderPlan plan_folders(const std::vector<gmail::GmailLabel>& labels) {
  FolderPlan plan;
  plan.specs.push_back({std::string(mail::storage::gmail::kAllMailLabel), "모든 메일", std::string("all_mail")});
  for (const auto& label : labels) {
    auto kind = gmail::labels::system_folder_type(label.id);
    if (kind) plan.has_system_labels = true;
    if (never_a_folder(label.id)) continue;
    if (label.type && label_upper_ascii(*label.type) == "SYSTEM" && !kind) continue;
    plan.specs.push_back({label.id, label.name, std::move(kind)});
  }
  return plan;
}

LabelMap label_map_of(const std::vector<mail::storage::Folder>& folders) {
  LabelMap map;
  for (const auto& folder : folders) map.emplace(folder.full_path, folder.id);
  return map;
}

asio::awaitable<std::expected<std::vector<mail::storage::Folder>, SyncError>> sync_folders_with(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id) {
  const std::string asked_at = mail::storage::now_text();
  auto listed = co_await gmail::list_labels(client);
  if (!listed) co_return std::unexpected(listed.error().to_sync_error());
  if (provider.cancel_token(account_id).is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  FolderPlan plan = plan_folders(listed->labels);
  auto saved = co_await mail::storage::gmail::save_gmail_folders(provider.pool(), account_id, std::move(plan.specs),
                                                                  plan.has_system_labels, asked_at);
  if (!saved) co_return std::unexpected(SyncError::storage(saved.error()));
  auto outbox = co_await mail::storage::ensure_local_folder(provider.pool(), account_id, "outbox", "보낼 편지함");
  if (!outbox) logging::error(kFoldersTarget, "[Outbox 보장 실패] account={}, err={}", account_id, outbox.error());
  logging::info(kFoldersTarget, "[Gmail] sync_folders: account={}, 라벨 {} → 폴더 {}", account_id,
                listed->labels.size(), saved->size());
  co_return std::move(*saved);
}

}  // namespace brimlet::sync::gmail_provider

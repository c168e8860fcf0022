#include "sync/gmail_provider/search_ops.h"

#include "gmail/url.h"
#include "logging/log.h"
#include "mail/storage/folders.h"
#include "sync/gmail_provider/folders.h"
#include "sync/gmail_provider/meta_save.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kSearchOpsTarget = "brimlet_desktop_lib::sync::gmail_provider::search";

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, SyncError>> search_message_ids(
    const gmail::GmailClient& client, std::string query, std::vector<std::string> label_ids, std::uint32_t max_count) {
  gmail::url::Query params{{"maxResults", std::to_string(max_count)}, {"includeSpamTrash", "true"}, {"q", std::move(query)}};
  if (label_ids.size() == 1) params.emplace_back("labelIds", std::move(label_ids.front()));
  auto page = co_await client.get_json_q<gmail::GmailMessageList>(client.base() + "/messages", std::move(params));
  if (!page) co_return std::unexpected(page.error().to_sync_error());
  std::vector<std::string> ids;
  ids.reserve(page->messages.size());
  for (auto& ref : page->messages) ids.push_back(std::move(ref.id));
  co_return ids;
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> fetch_and_save_messages(
    const gmail::GmailClient& client, const GmailApiSyncProvider& provider, std::string account_id,
    std::vector<std::string> message_ids, rt::CancellationToken token) {
  auto folders = co_await mail::storage::list_folders(provider.pool(), account_id);
  if (!folders) co_return std::unexpected(SyncError::storage(folders.error()));
  const LabelMap labels = label_map_of(*folders);
  std::uint64_t applied = 0;
  for (const auto& id : message_ids) {
    if (token.is_cancelled()) {
      logging::debug(kSearchOpsTarget, "[GMAIL-SEARCH] fetch_and_save 취소 account={}", account_id);
      break;
    }
    auto meta = co_await client.get_message_metadata(id);
    if (!meta) {
      using Kind = gmail::GmailError::Kind;
      const auto kind = meta.error().kind();
      if (kind == Kind::not_found) {
        logging::debug(kSearchOpsTarget, "[GMAIL-SEARCH] 404 — 건너뜀 id={}", id);
        continue;
      }
      if (kind == Kind::auth || kind == Kind::cancelled) co_return std::unexpected(meta.error().to_sync_error());
      logging::warn(kSearchOpsTarget, "[GMAIL-SEARCH] metadata 실패 — 건너뜀 id={}: {}", id, meta.error().display());
      continue;
    }
    auto saved = co_await save_meta(provider, account_id, id, std::move(*meta), labels);
    if (!saved) {
      logging::warn(kSearchOpsTarget, "[GMAIL-SEARCH] 저장 실패 — 건너뜀 id={}: {}", id, saved.error());
      continue;
    }
    if (*saved == SaveOutcome::applied) ++applied;
  }
  co_return applied;
}

}  // namespace brimlet::sync::gmail_provider

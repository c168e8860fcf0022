/*
 * Reads the stored folders of an account once and keeps path and id of the server ones; an account
 * without such folders gives an empty map, not an error.
 */
#include "sync/gmail_provider/label_map.h"

#include "mail/storage/folders.h"

namespace brimlet::sync::gmail_provider {

asio::awaitable<std::expected<LabelMap, SyncError>> load_label_map(db::pool::PoolHandle pool, std::string account_id) {
  auto folders = co_await mail::storage::list_folders(std::move(pool), std::move(account_id));
  if (!folders) co_return std::unexpected(SyncError::storage(std::move(folders.error())));
  LabelMap labels;
  // Local folders (the Outbox) hold no server label.
  for (const auto& folder : *folders)
    if (!folder.is_local) labels.emplace(folder.full_path, folder.id);
  co_return labels;
}

}  // namespace brimlet::sync::gmail_provider

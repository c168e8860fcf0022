#include "mail/folder_delete/catalog_guard.h"

#include "mail/folder_delete/planner.h"
#include "mail/storage/folders.h"
#include "sync/locks.h"

namespace brimlet::mail::folder_delete {

asio::awaitable<FolderCatalogGuard> lock_catalog(std::string account_id) {
  auto lock = sync::locks::domain_sync_lock(account_id, sync::locks::kImapFolders);
  auto held = co_await lock->lock();
  co_return FolderCatalogGuard(std::move(account_id), std::move(held));
}

asio::awaitable<std::expected<storage::Folder, error::IpcError>> FolderCatalogGuard::folder(
    db::pool::PoolHandle pool, std::string folder_id) const {
  auto found = co_await storage::get_folder(std::move(pool), std::move(folder_id));
  if (!found) co_return std::unexpected(error::IpcError::from_keyed(std::move(found.error())));
  if (!*found) co_return std::unexpected(error::IpcError::not_found("error.mail.not_found"));
  if ((*found)->account_id != account_id_) co_return std::unexpected(refusal("Folder belongs to another account"));
  co_return std::move(**found);
}

}  // namespace brimlet::mail::folder_delete

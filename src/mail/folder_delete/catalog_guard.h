#pragma once
// The account's folder-catalogue lock: every change of an account's folder list (create, rename, move, delete,
// the folder-list synchronisation) runs while holding it, and reads the row it changes through the guard.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"
#include "rt/mutex.h"

namespace brimlet::mail::folder_delete {

class FolderCatalogGuard {
 public:
  FolderCatalogGuard(std::string account_id, rt::MutexGuard held)
      : account_id_(std::move(account_id)), held_(std::move(held)) {}

  const std::string& account_id() const { return account_id_; }

  // The folder row, checked to belong to the guarded account. INTERNAL (key and detail of the store's failure
  // text), NOT_FOUND "error.mail.not_found", or the refusal "Folder belongs to another account".
  asio::awaitable<std::expected<storage::Folder, error::IpcError>> folder(db::pool::PoolHandle pool,
                                                                          std::string folder_id) const;

 private:
  std::string account_id_;
  rt::MutexGuard held_;  // released when the guard goes
};

// Waits, without a time limit, for the account's "imap-folders" lock.
asio::awaitable<FolderCatalogGuard> lock_catalog(std::string account_id);

}  // namespace brimlet::mail::folder_delete

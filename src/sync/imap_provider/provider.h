#pragma once
// The IMAP synchroniser of one account's work: the folder catalogue here; the folder pass, bodies and older mail
// in their own files. Built from the database pool and, optionally, a cancellation token (the account's token
// from the registry when none is given).
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/list_folders.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using mail::storage::Folder;
using provider::SyncError;

// How long a catalogue pass waits for the folder commands to release the account's catalogue.
inline constexpr std::chrono::seconds kCatalogLockWait{10};

class ImapSyncProvider {
 public:
  ImapSyncProvider(db::pool::PoolHandle pool, std::optional<rt::CancellationToken> token = std::nullopt,
                   rt::Clock& clock = rt::system_clock())
      : pool_(std::move(pool)), token_(std::move(token)), clock_(&clock) {}

  // The account's server folders after the server's list was mirrored into the folder table; the stored server
  // folders, without a LIST, when the catalogue stays busy for the lock wait.
  asio::awaitable<std::expected<std::vector<Folder>, SyncError>> sync_folders(std::string account_id);
  asio::awaitable<std::expected<std::vector<Folder>, SyncError>> sync_folders_within(std::string account_id,
                                                                                     rt::Clock::duration lock_wait);

  // One folder under its sync lock on a pooled session: "sync complete: <n> messages".
  asio::awaitable<std::expected<std::string, SyncError>> sync_messages(std::string account_id, std::string folder_id);

  const db::pool::PoolHandle& pool() const { return pool_; }
  rt::CancellationToken token_for(const std::string& account_id) const;

 private:
  db::pool::PoolHandle pool_;
  std::optional<rt::CancellationToken> token_;
  rt::Clock* clock_;
};

// Filters the listing (reserved local paths, children of unlisted parents), derives roles, upserts one row per
// mailbox and removes the server folders no longer listed (only when the listing names INBOX). The saved
// folders in listing order, or the database's failure text.
asio::awaitable<std::expected<std::vector<Folder>, std::string>> save_folders(
    db::pool::PoolHandle pool, std::string account_id, std::vector<mail::imap_client::ImapFolder> listed);

}  // namespace brimlet::sync::imap_provider

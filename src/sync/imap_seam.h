#pragma once
// What the orchestration needs of the IMAP mailbox synchronisation, which is built elsewhere: the folder catalogue
// and one folder's synchronisation on a checked-out session. The defaults fail with a keyed text until the
// synchroniser is wired in at start; tests install fakes. Set before any sync runs; read afterwards.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap {

using mail::storage::Folder;
using provider::SyncError;

struct FolderSyncOutcome {
  std::uint64_t new_messages = 0;
  bool session_poisoned = false;
};

struct ImapSyncSeams {
  // The account's folders after the server's list was reconciled into the folder table.
  std::function<asio::awaitable<std::expected<std::vector<Folder>, SyncError>>(
      db::pool::PoolHandle, std::string account_id, rt::CancellationToken)>
      sync_folders;
  // One folder once: session checkout, the folder's synchronisation, the session's release. The caller holds the
  // folder lock.
  std::function<asio::awaitable<std::expected<std::uint64_t, SyncError>>(
      db::pool::PoolHandle, std::string account_id, Folder, rt::CancellationToken)>
      sync_folder_once;
};

// The process-wide seams, with their failing defaults.
ImapSyncSeams& seams();

// The failure of a seam that is not wired: a Protocol error with the key and the missing service's name.
SyncError unavailable(std::string_view what);

}  // namespace brimlet::sync::imap

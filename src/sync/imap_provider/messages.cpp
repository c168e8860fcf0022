/*
 * Runs one folder's pass on request and answers with a text that holds the saved count. It takes
 * the folder lock, loads the folder, borrows a pooled session, runs the pass and gives the session
 * back, checking for cancellation between these steps. The lock guard lives until the coroutine
 * ends, so the whole pass runs under it.
 */
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/folders.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_provider/provider.h"
#include "sync/locks.h"

namespace brimlet::sync::imap_provider {

asio::awaitable<std::expected<std::string, SyncError>> ImapSyncProvider::sync_messages(std::string account_id,
                                                                                       std::string folder_id) {
  const std::optional<rt::CancellationToken> token = token_for(account_id);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto lock = locks::folder_sync_lock(account_id, folder_id);
  auto held = co_await lock->lock();
  // The wait for the lock has no time limit here, so the account may have been cancelled
  // meanwhile.
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto folder = co_await mail::storage::get_folder(pool_, folder_id);
  if (!folder) co_return std::unexpected(SyncError::storage(folder.error()));
  // An unknown folder and one that belongs to another account give the same error, so this
  // account's session is never used on a foreign folder.
  if (!*folder || (*folder)->account_id != account_id) {
    co_return std::unexpected(SyncError::storage("error.sync.folder_not_found: " + folder_id));
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto session = co_await mail::imap_pool::checkout(pool_, account_id);
  if (!session) co_return std::unexpected(session.error());
  auto pass = co_await folder_sync::sync_single_folder_with_session(account_id, token, *session, *this,
                                                                     std::move(**folder));
  const bool reusable = pass.has_value() && !pass->session_poisoned && !session->poisoned();
  mail::imap_pool::release(std::move(*session), account_id, reusable);
  // Stands after the release, so a cancelled pass still returns its session, and before the pass's
  // own error, so cancellation is what gets reported.
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  if (!pass) co_return std::unexpected(pass.error());
  co_return "sync complete: " + std::to_string(pass->saved) + " messages";
}

}  // namespace brimlet::sync::imap_provider

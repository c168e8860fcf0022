/*
 * Refreshes an account's folder catalogue from the server's LIST answer, or returns the stored
 * server folders when the catalogue lock stays busy. One run takes the lock, checks out a pooled
 * session, lists, saves the rows, gives the session back and then makes sure the outbox exists.
 * The token is tested again between these steps, because each wait can outlast the account. Saving
 * filters the listing, upserts the remaining folders one by one and prunes last, and only when the
 * listing looks complete.
 */
#include <set>

#include "logging/log.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/common.h"
#include "mail/storage/folder_catalog.h"
#include "mail/storage/folders.h"
#include "rt/mutex.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/roles.h"
#include "sync/catalogue_signal.h"
#include "sync/locks.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider";
constexpr std::string_view kLocalPrefix = "__local__:";
constexpr std::string_view kOutboxName = "보낼 편지함";
// The catalogue wait looks at the token this often, so a stopped account never waits out the whole limit.
constexpr std::chrono::milliseconds kTokenPollSlice{100};

}  // namespace

// The provider's own token wins; without one, the account's shared token is used, so stopping the
// account reaches runs that were given no token.
rt::CancellationToken ImapSyncProvider::token_for(const std::string& account_id) const {
  return token_ ? *token_ : locks::account_cancel_token(account_id);
}

asio::awaitable<std::expected<std::vector<Folder>, SyncError>> ImapSyncProvider::sync_folders(
    std::string account_id) {
  auto result = co_await sync_folders_within(std::move(account_id), kCatalogLockWait);
  co_return result;
}

asio::awaitable<std::expected<std::vector<Folder>, SyncError>> ImapSyncProvider::sync_folders_within(
    std::string account_id, rt::Clock::duration lock_wait) {
  // Always holds a value, since token_for returns a plain token; the loop below relies on this
  // when it dereferences without a test.
  const std::optional<rt::CancellationToken> token = token_for(account_id);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());

  auto mutex = locks::domain_sync_lock(account_id, locks::kImapFolders);
  const auto deadline = clock_->now() + lock_wait;
  rt::MutexGuard held;
  // With a lock_wait of 250 ms and a lock that stays busy, the slices are 100, 100 and 50 ms, with
  // the token read before each. A lock_wait of zero or less ends the loop before any attempt and
  // leads straight to the stored folders.
  for (;;) {
    if (token->is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    const auto now = clock_->now();
    if (now >= deadline) break;
    const auto slice = std::min<rt::Clock::duration>(kTokenPollSlice, deadline - now);
    held = co_await mutex->lock_for(slice, *clock_);
    if (held) break;
  }
  // A busy lock is not an error: the caller gets the last saved catalogue. Local folders are
  // dropped from it because a LIST result never contains them either, so both routes return server
  // folders only.
  if (!held) {
    logging::warn(kTarget, "[Sync] folder catalog lock 대기 {}s 초과 — LIST 를 건너뛰고 저장된 폴더로 진행 account={}",
                  std::chrono::duration_cast<std::chrono::seconds>(lock_wait).count(), account_id);
    auto stored = co_await mail::storage::list_folders(pool_, account_id);
    if (!stored) co_return std::unexpected(SyncError::storage(stored.error()));
    if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
    std::vector<Folder> server;
    for (auto& folder : *stored) {
      if (!folder.is_local) server.push_back(std::move(folder));
    }
    co_return server;
  }

  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto session = co_await mail::imap_pool::checkout(pool_, account_id);
  if (!session) co_return std::unexpected(session.error());
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());  // the session closes unparked

  std::expected<std::vector<Folder>, SyncError> result;
  auto listed = co_await mail::imap_client::list_folders(*session);
  if (!listed) {
    result = std::unexpected(SyncError::protocol(listed.error()));
  } else if (auto c = check_cancelled(token); !c) {
    result = std::unexpected(c.error());
  } else {
    auto saved = co_await save_folders(pool_, account_id, std::move(*listed));
    if (saved) {
      result = std::move(*saved);
    } else {
      result = std::unexpected(SyncError::storage(saved.error()));
    }
  }
  // A failed LIST, a failed save or a cancellation also makes the session non-reusable, not just a
  // poisoned one. The release runs on each of these routes, so the session goes back exactly once.
  const bool reusable = result.has_value() && !session->poisoned();
  mail::imap_pool::release(std::move(*session), account_id, reusable);
  // A stop that arrived during the save replaces even a successful result, while the rows already
  // written stay.
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());

  if (result) {
    // Runs only after a successful refresh. A failure here is logged and the folder list is still
    // returned, since the listing itself is good.
    auto outbox = co_await mail::storage::ensure_local_folder(pool_, account_id, "outbox", std::string(kOutboxName));
    if (!outbox) logging::error(kTarget, "[Outbox 보장 실패] account={}, err={}", account_id, outbox.error());
  }
  co_return result;
}

asio::awaitable<std::expected<std::vector<Folder>, std::string>> save_folders(
    db::pool::PoolHandle pool, std::string account_id, std::vector<mail::imap_client::ImapFolder> listed) {
  const std::string now = mail::storage::now_text();
  // Server folders under the reserved local prefix are left out before anything else looks at the
  // list, so they can neither be stored as rows nor act as the parent of another folder.
  std::vector<mail::imap_client::ImapFolder> kept;
  for (auto& folder : listed) {
    if (folder.full_path.starts_with(kLocalPrefix)) {
      logging::warn(kTarget, "[폴더 스킵] 로컬 예약 경로가 서버 LIST 에 있다: account={}, path={}", account_id,
                    folder.full_path);
      continue;
    }
    kept.push_back(std::move(folder));
  }
  // Filled from the whole kept list before any parent is tested, so the order of the LIST answer
  // does not matter. A folder skipped below for a missing parent is still in this set and counts
  // as listed for the prune.
  std::set<std::string, std::less<>> paths;
  bool has_inbox = false;
  for (const auto& folder : kept) {
    paths.insert(folder.full_path);
    has_inbox = has_inbox || is_inbox_path(folder.full_path);
  }

  std::vector<Folder> saved;
  {
    // Each upsert stands alone (no transaction): folder commands wait on the catalogue lock, not on this.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto claimed = mail::storage::user_claimed_roles(conn->get(), account_id);
    if (!claimed) co_return std::unexpected(claimed.error());
    for (const auto& folder : kept) {
      if (!parent_listed(folder.full_path, folder.delimiter, paths)) {
        logging::info(kTarget, "[폴더 스킵] 부모 없음: {} (부모 경로: {})", folder.full_path,
                      parent_path(folder.full_path, folder.delimiter).value_or(""));
        continue;
      }
      mail::storage::ServerFolderRow row{folder.name, folder.full_path, folder.delimiter, mail::storage::flags_json(folder.flags),
                                         derive_folder_role(folder.flags, folder.full_path)};
      // A role the user has assigned is taken away from the server's row, so that the derived role
      // does not compete with the user's choice. The folder itself is still stored.
      if (row.role && claimed->contains(*row.role)) row.role.reset();
      auto stored = mail::storage::upsert_server_folder(conn->get(), account_id, row, now);
      // Stops at the first failed upsert and never reaches the prune; the rows stored before it
      // remain.
      if (!stored) co_return std::unexpected(stored.error());
      saved.push_back(std::move(*stored));
    }
  }
  catalogue::ring_written();
  // An answer without an inbox is treated as incomplete: pruning against it could drop folders
  // that still exist. An empty LIST ends here too and returns an empty list with nothing deleted.
  if (!has_inbox) {
    logging::warn(kTarget, "[폴더] account={} — INBOX 없는 비정상 LIST 응답, 삭제 패스 스킵", account_id);
    co_return saved;
  }
  // The block above has ended, so its connection is already given back when the prune turns to the
  // pool.
  auto pruned = co_await mail::storage::prune_missing_imap_folders(pool, account_id, std::move(paths));
  if (!pruned) co_return std::unexpected(pruned.error());
  co_return saved;
}

}  // namespace brimlet::sync::imap_provider

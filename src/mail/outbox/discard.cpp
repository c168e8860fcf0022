/*
 * Discards an autosaved draft on the server and then locally, under the account's draft push lock.
 * The draft is validated before the lock, again once it is held, and a last time inside the
 * deleting transaction, because its state can change at each wait. A failed IMAP removal leaves
 * the local row alone, while a failed Gmail removal turns the row into a tombstone and still
 * counts as success. The local delete comes last, as the row and its folder links are what lead to
 * the server copy.
 */
#include "mail/outbox/discard.h"

#include "account/sync_profile.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/gmail_draft_push.h"
#include "mail/outbox/tombstone.h"
#include "mail/storage/bridges.h"
#include "mail/storage/sync_state.h"
#include "sync/imap_provider/sessions.h"
#include "sync/locks.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
using DiscardResult = std::expected<void, error::IpcError>;

error::IpcError db_error(const std::string& text) {
  return error::IpcError::database_with_detail("error.database.query_failed", text);
}

// Where the draft lies on the IMAP server. The UIDVALIDITY is optional because the folder row may
// hold none.
struct ServerCopy {
  std::uint32_t uid = 0;
  std::string full_path;
  std::optional<std::int64_t> uid_validity;
};

// An empty optional is a normal answer: no server Drafts folder holds the message under a known
// UID, so there is nothing to expunge. A bridge row whose UID is still null falls into this case.
asio::awaitable<std::expected<std::optional<ServerCopy>, error::IpcError>> server_copy(db::pool::PoolHandle pool,
                                                                                       const std::string& message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error().text()));
  auto stmt = conn->get().prepare(
      "SELECT mb.uid, f.full_path, f.uid_validity FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
      "mb.message_id = ? AND f.folder_type = 'drafts' AND f.is_local = 0 AND mb.uid IS NOT NULL LIMIT 1");
  if (!stmt) co_return std::unexpected(db_error(stmt.error().text()));
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(db_error(row.error().text()));
  if (!*row) co_return std::optional<ServerCopy>{};
  co_return ServerCopy{static_cast<std::uint32_t>(stmt->column_int(0)), stmt->column_text(1),
                       stmt->column_optional_int(2)};
}

// The IMAP copy removed under the folder's stored UIDVALIDITY; nothing local changes on failure.
asio::awaitable<DiscardResult> expunge_server_copy(db::pool::PoolHandle pool, const std::string& account_id,
                                            const std::string& message_id, const ServerCopy& copy) {
  // The permit is taken before a session is checked out and stays held until this coroutine ends.
  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  auto session = co_await imap_pool::checkout(pool, account_id);
  if (!session)
    co_return std::unexpected(error::IpcError::from_keyed("error.network.imap_connect_failed: " + session.error().text()));
  auto expunged = co_await expunge_drafts_uid(*session, copy.uid_validity, copy.full_path, copy.uid);
  // Released before the result is examined, so the session goes back on both outcomes; the flag
  // tells the pool whether the expunge succeeded.
  imap_pool::release(std::move(*session), account_id, expunged.has_value());
  if (!expunged) {
    logging::warn(kTarget, "[imap-draft] [버리기] 서버 사본 EXPUNGE 실패 — 로컬 행 유지 msg={} uid={}: {}", message_id,
                  copy.uid, expunged.error());
    co_return std::unexpected(error::IpcError::from_keyed("error.mail.delete_failed: " + expunged.error()));
  }
  co_return DiscardResult{};
}

}  // namespace

// Success with an empty optional means the draft is fine but has no Gmail id, which differs from
// an error.
asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> validate_autosaved_draft(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error().text()));
  auto stmt = conn->get().prepare(
      "SELECT m.is_draft, m.gmail_draft_id, EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = "
      "b.folder_id WHERE b.message_id = m.id AND f.folder_type = 'drafts'), EXISTS (SELECT 1 FROM message_bridge b "
      "JOIN folders f ON f.id = b.folder_id WHERE b.message_id = m.id AND f.folder_type = 'outbox') FROM messages m "
      "WHERE m.id = ? AND m.account_id = ?");
  if (!stmt) co_return std::unexpected(db_error(stmt.error().text()));
  stmt->bind_all(message_id, account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(db_error(row.error().text()));
  // The account is part of the query, so a message of another account is reported as not found.
  if (!*row) co_return std::unexpected(error::IpcError::not_found("error.mail.not_found"));
  // Requires a draft that is in a drafts folder and in no outbox folder. A draft already queued
  // for sending reads 1, 1, 1 in columns 0, 2 and 3 and is refused because of the last.
  if (stmt->column_int(0) != 1 || stmt->column_int(2) != 1 || stmt->column_int(3) != 0)
    co_return std::unexpected(error::IpcError::validation("error.mail.draft_not_editable"));
  co_return stmt->column_optional_text(1);
}

// Three outcomes: an error, an empty optional when the row no longer qualifies, or the folder ids,
// which may be an empty list. Callers must keep the last two apart.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> hard_delete_autosaved_draft(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  // BEGIN IMMEDIATE takes SQLite's write lock up front, so no other connection can turn the draft
  // into a send between the check and the DELETE.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected("error.mail.delete_failed: tx " + tx.error().text());
  auto still = db::query_bool(
      tx->conn(),
      "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ? AND m.account_id = ? AND m.is_draft = 1 AND NOT EXISTS "
      "(SELECT 1 FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = m.id AND "
      "f.folder_type = 'outbox'))",
      message_id, account_id);
  if (!still) co_return std::unexpected("error.mail.delete_failed: " + still.error().text());
  // Leaves without a commit; nothing has been written at this point.
  if (!*still) co_return std::optional<std::vector<std::string>>{};
  // Read before the delete, while the bridge rows still tell which folders held the message. The
  // caller needs them to refresh the badges.
  auto folders = db::query_texts(tx->conn(), "SELECT folder_id FROM message_bridge WHERE message_id = ?", message_id);
  if (!folders) co_return std::unexpected("error.mail.delete_failed: " + folders.error().text());
  // The id alone is enough here, as the check above tied it to the account in the same
  // transaction.
  auto deleted = db::execute(tx->conn(), "DELETE FROM messages WHERE id = ?", message_id);
  if (!deleted) co_return std::unexpected("error.mail.delete_failed: " + deleted.error().text());
  std::vector<std::string> deleted_ids{message_id};
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(deleted_ids));
  if (!committed) co_return std::unexpected(committed.error());
  co_return std::move(*folders);
}

asio::awaitable<DiscardResult> discard_autosaved_draft(db::pool::PoolHandle pool, std::string account_id,
                                                std::string message_id) {
  InFlightGuard in_flight;
  logging::info(kTarget, "[draft-discard] 진입 msg={}", message_id);
  // Refuses an unsuitable draft early, before waiting for the lock. Its Gmail id is not used,
  // since it may be out of date by the time the lock is held.
  auto first = co_await validate_autosaved_draft(pool, account_id, message_id);
  if (!first) co_return std::unexpected(first.error());

  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  // The lock is per account and differs by kind, so Gmail and IMAP drafts use separate ones. The
  // guard is held to the end and covers both the server and the local removal.
  auto lock = sync::locks::domain_sync_lock(account_id, gmail ? sync::locks::kGmailDraftPush : sync::locks::kImapDraftPush);
  auto guard = co_await lock->lock();

  // Waiting for the lock leaves time for the draft to be sent or to get a Gmail id, so both the
  // verdict and the id come from this second reading.
  auto second = co_await validate_autosaved_draft(pool, account_id, message_id);
  if (!second) co_return std::unexpected(second.error());
  const std::optional<std::string> gmail_draft_id = *second;
  logging::info(kTarget, "[draft-discard] lock 획득 msg={} gmail={} gmail_draft_id={}", message_id, gmail,
                gmail_draft_id ? "Some(\"" + *gmail_draft_id + "\")" : std::string("None"));

  if (gmail) {
    if (gmail_draft_id) {
      auto removed = co_await gmail_drafts_api().remove(pool, account_id, *gmail_draft_id);
      // not_found means the server draft is already gone, which is the wanted state, so the local
      // delete goes ahead. Other errors go to the tombstone branch.
      if (!removed && removed.error().kind != GmailError::Kind::not_found) {
        logging::warn(kTarget, "[draft-discard] 서버 draft 삭제 실패 draft={} → tombstone: {}", *gmail_draft_id,
                      removed.error().display());
        // The row is kept as a tombstone instead of being deleted, because it holds the id of a
        // draft that still exists on the server. The caller sees success, and the hard delete
        // below is skipped.
        auto tombstoned = co_await tombstone_gmail_draft(pool, message_id);
        if (!tombstoned) co_return std::unexpected(error::IpcError::from_keyed(tombstoned.error()));
        forget_draft_push(message_id);
        co_return DiscardResult{};
      }
    }
  } else {
    auto copy = co_await server_copy(pool, message_id);
    if (!copy) co_return std::unexpected(copy.error());
    if (*copy) {
      auto expunged = co_await expunge_server_copy(pool, account_id, message_id, **copy);
      // Stops before the local delete, so the user keeps the draft and can discard it again.
      if (!expunged) co_return expunged;
    }
  }

  auto deleted = co_await hard_delete_autosaved_draft(pool, account_id, message_id);
  if (!deleted) co_return std::unexpected(error::IpcError::from_keyed(deleted.error()));
  // The row stopped being a plain draft while the server copy was being removed. The local row
  // stays for whoever took it over, and the caller gets an error although the server copy may be
  // gone.
  if (!*deleted) {
    logging::warn(kTarget, "[draft-discard] 서버 삭제 뒤 상태 변경(발송 승격 등) — 로컬 삭제 중단 msg={}", message_id);
    co_return std::unexpected(error::IpcError::validation_with_detail("error.mail.delete_failed", "state changed"));
  }
  // Push bookkeeping is dropped only once the delete is committed, so a failed discard leaves it
  // as it was.
  forget_draft_push(message_id);
  for (const auto& folder : **deleted) {
    auto badges = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    // The delete is already committed, so a badge that can't be refreshed is logged and doesn't
    // turn the discard into a failure.
    if (!badges) logging::warn(kTarget, "[draft-discard] 삭제 후 폴더 배지 갱신 실패 folder={}: {}", folder, badges.error());
  }
  co_return DiscardResult{};
}

}  // namespace brimlet::mail::outbox

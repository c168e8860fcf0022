/*
 * Removes the Drafts copy of a message whose row has reached 'sent' or 'send_failed'. The IMAP
 * route finds the draft by folder, UID and UIDVALIDITY, the Gmail route by the draft id kept on
 * the message row. Both read what they need under a short-lived connection, make the server call
 * without one, then reconnect to drop the local link, and folder badges are recounted after that.
 * When the server call fails, the link stays in the database, so a later run finds the same work
 * again. The two spawn functions run these routes detached and can report failure only to the log.
 */
#include "mail/outbox/draft_cleanup.h"

#include <mutex>

#include "account/sync_profile.h"
#include "logging/log.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/sync_state.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// Guards deleter_slot(). As a function-local static it is built on first use, so installing a
// deleter during another file's static initialisation also works.
std::mutex& deleter_mutex() {
  static std::mutex m;
  return m;
}
// Starts as an empty std::function, which is how "nothing installed" is recognised.
GmailDraftDeleter& deleter_slot() {
  static GmailDraftDeleter d;
  return d;
}

// Forwards to the installed deleter, or answers service_disabled. That kind differs from not_found
// on purpose for cleanup_sent_gmail_draft: not_found lets it clear the stored draft id,
// service_disabled makes it stop first.
asio::awaitable<std::expected<void, send_transport::GmailSendError>> delete_gmail_draft(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       std::string draft_id) {
  GmailDraftDeleter deleter;
  {
    // The deleter is copied out so that the lock ends before the co_await. A std::mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another one. A deleter
    // installed meanwhile affects only later calls.
    std::lock_guard lock(deleter_mutex());
    deleter = deleter_slot();
  }
  // Calling an empty std::function would throw std::bad_function_call, so emptiness is turned into
  // an ordinary error here.
  if (!deleter) {
    co_return std::unexpected(send_transport::GmailSendError{send_transport::GmailSendError::Kind::service_disabled,
                                                             "Gmail draft deletion is not available in this build"});
  }
  auto done = co_await deleter(std::move(pool), std::move(account_id), std::move(draft_id));
  co_return done;
}

// Renders an optional number for the mismatch message: 7 gives "Some(7)", an empty value gives
// "None".
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The tag line is expected to end in "folder=", since the folder id is appended without a
// separator.
void warn_badge(std::string_view tag_line, const std::string& folder, const std::string& error) {
  logging::warn(kTarget, "{}{}: {}", tag_line, folder, error);
}

}  // namespace

void install_gmail_draft_deleter(GmailDraftDeleter deleter) {
  std::lock_guard lock(deleter_mutex());
  deleter_slot() = std::move(deleter);
}

// The copy is made before the lock guard is destroyed, so it can't overlap with an install.
GmailDraftDeleter installed_gmail_draft_deleter() {
  std::lock_guard lock(deleter_mutex());
  return deleter_slot();
}

asio::awaitable<std::expected<void, std::string>> expunge_drafts_uid(imap_client::ImapSession& session,
                                                                     std::optional<std::int64_t> expected_uid_validity,
                                                                     std::string mailbox, std::uint32_t uid) {
  // UIDs mean something only within the selected mailbox, and the reply also brings the
  // UIDVALIDITY compared below.
  auto selected = co_await imap_client::select_folder(session, std::move(mailbox));
  if (!selected) co_return std::unexpected(selected.error());
  std::optional<std::int64_t> got;
  if (selected->uid_validity) got = static_cast<std::int64_t>(*selected->uid_validity);
  // Two unknown values are refused as well, not treated as equal. With 7 stored and 8 reported,
  // UID 42 may now name a different message, so nothing may be flagged or expunged.
  if (!expected_uid_validity || !got || *expected_uid_validity != *got) {
    co_return std::unexpected("error.mail.uidvalidity_mismatch: expected=" + show(expected_uid_validity) +
                              " got=" + show(got));
  }
  std::vector<std::uint32_t> uids{uid};
  std::string item = "+FLAGS (\\Deleted)";
  // The flag has to come first, because UID EXPUNGE removes only messages already marked \Deleted.
  // The list is passed unmoved here since the expunge needs it again.
  auto stored = co_await imap_client::uid_store_flags(session, uids, std::move(item));
  if (!stored) co_return std::unexpected(stored.error());
  // The UID form limits removal to this message; a plain EXPUNGE would also take other messages in
  // the folder that carry \Deleted. If this step fails the message stays flagged, and a later call
  // repeats both steps.
  auto expunged = co_await imap_client::uid_expunge(session, std::move(uids));
  if (!expunged) co_return std::unexpected(expunged.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<bool, std::string>> cleanup_sent_draft_on_server(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string message_id) {
  std::string folder_id, full_path;
  std::uint32_t uid = 0;
  bool is_local = false;
  std::optional<std::int64_t> uid_validity;
  {
    // This block copies the columns into locals and then gives up the statement and connection, so
    // no pooled connection is held during the network work.
    const std::string prefix = "error.mail.outbox_failed: sent-draft cleanup lookup ";
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(prefix + conn.error().text());
    // The status filter keeps the draft of a message still being edited or sent out of reach. One
    // membership is handled per call because of LIMIT 1.
    auto stmt = conn->get().prepare(
        "SELECT b.folder_id, b.uid, f.full_path, f.is_local, f.uid_validity FROM message_bridge b "
        "JOIN folders f ON f.id = b.folder_id JOIN messages m ON m.id = b.message_id "
        "WHERE b.message_id = ? AND f.folder_type = 'drafts' AND b.uid IS NOT NULL "
        "AND m.sync_status IN ('sent', 'send_failed') LIMIT 1");
    if (!stmt) co_return std::unexpected(prefix + stmt.error().text());
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(prefix + row.error().text());
    // Nothing to clean up is a normal result, and it is also what a repeat call gets once the link
    // is gone.
    if (!*row) co_return false;
    folder_id = stmt->column_text(0);
    uid = static_cast<std::uint32_t>(stmt->column_int(1));
    full_path = stmt->column_text(2);
    is_local = stmt->column_int(3) != 0;
    // May be empty; expunge_drafts_uid then refuses before it changes anything.
    uid_validity = stmt->column_optional_int(4);
  }
  // This coroutine refers to pool and folder_id in the enclosing frame, so it must be awaited here
  // and never detached. A failed recount is only logged and leaves the result unchanged.
  auto refresh = [&]() -> asio::awaitable<void> {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, folder_id);
    if (!recount) warn_badge("[imap-draft] 발송 후 drafts 배지 갱신 실패 folder=", folder_id, recount.error());
  };
  // A local folder is settled in the database alone; no permit or IMAP session is taken for it.
  if (is_local) {
    auto conn = co_await pool->acquire();
    if (conn)
      (void)db::execute(conn->get(), "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", message_id,
                        folder_id);
    co_await refresh();
    co_return true;
  }
  // Held in a named local, so it covers the checkout, the expunge and the database delete until
  // the coroutine ends.
  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  auto session = co_await imap_pool::checkout(pool, account_id);
  if (!session) co_return std::unexpected("error.network.imap_connect_failed: " + session.error().text());
  auto expunged = co_await expunge_drafts_uid(*session, uid_validity, full_path, uid);
  // The session goes back before the result is examined, so the error return can't skip it. The
  // last argument is false after any failed expunge, a UIDVALIDITY mismatch included.
  imap_pool::release(std::move(*session), account_id, expunged.has_value());
  if (!expunged) co_return std::unexpected("error.mail.outbox_failed: sent-draft expunge " + expunged.error());
  std::int64_t removed = 0;
  {
    const std::string prefix = "error.mail.outbox_failed: sent-draft unbridge ";
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(prefix + conn.error().text());
    // Sync may have rewritten the link or the folder during the awaits, so UID and UIDVALIDITY are
    // checked again in the same statement that deletes. If UID 42 was read under 7 and the folder
    // now stands at 8, EXISTS fails and the new link survives. Dereferencing uid_validity is valid
    // because the expunge succeeds only when it has a value.
    auto done = db::execute(conn->get(),
                            "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ? AND uid = ? AND EXISTS "
                            "(SELECT 1 FROM folders WHERE id = ? AND uid_validity = ?)",
                            message_id, folder_id, static_cast<std::int64_t>(uid), folder_id, *uid_validity);
    if (!done) co_return std::unexpected(prefix + done.error().text());
    removed = *done;
  }
  // The server message is gone, but the link now belongs to another generation or UID. Returning
  // false tells the caller that local membership did not change, so no recount or change event
  // follows.
  if (removed == 0) {
    logging::info(kTarget, "[imap-draft] 발송 후 Drafts 정리 — 세대가 바뀐 bridge 는 보존 msg={} uid={}", message_id, uid);
    co_return false;
  }
  logging::info(kTarget, "[imap-draft] 발송 후 서버 Drafts 정리 완료 msg={} uid={}", message_id, uid);
  co_await refresh();
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> cleanup_sent_gmail_draft(db::pool::PoolHandle pool,
                                                                           std::string account_id,
                                                                           std::string message_id) {
  std::string draft_id, status;
  {
    const std::string prefix = "error.mail.outbox_failed: sent gmail-draft lookup ";
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(prefix + conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT gmail_draft_id, sync_status FROM messages WHERE id = ? AND sync_status IN ('sent', 'send_failed')");
    if (!stmt) co_return std::unexpected(prefix + stmt.error().text());
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(prefix + row.error().text());
    // is_null is reached only when a row exists. A missing row, another status or an empty draft
    // id all mean there is nothing to delete, which counts as success.
    if (!*row || stmt->is_null(0)) co_return std::expected<void, std::string>{};
    draft_id = stmt->column_text(0);
    status = stmt->column_text(1);
  }
  auto deleted = co_await delete_gmail_draft(pool, account_id, draft_id);
  // A draft already gone is as good as deleted. This lets a run recover when an earlier one
  // deleted the draft but failed before clearing the id.
  if (!deleted && deleted.error().kind != send_transport::GmailSendError::Kind::not_found)
    co_return std::unexpected("error.mail.outbox_failed: sent gmail-draft delete " + deleted.error().display());
  std::vector<std::string> folders;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("error.mail.outbox_failed: sent gmail-draft unmap " + conn.error().text());
    // Comparing the old id keeps a different draft id that was stored while the deletion was
    // running.
    auto unmap = db::execute(conn->get(), "UPDATE messages SET gmail_draft_id = NULL WHERE id = ? AND gmail_draft_id = ?",
                             message_id, draft_id);
    if (!unmap) co_return std::unexpected("error.mail.outbox_failed: sent gmail-draft unmap " + unmap.error().text());
    logging::info(kTarget, "[draft-push] 발송 후 서버 draft 정리 완료 msg={} draft={} status={}", message_id, draft_id,
                  status);
    // A failed message also loses its folder links, except those to the outbox. The status was
    // read before the network call, so the statement tests it again and spares a row that has
    // since left 'send_failed'. IS NOT also matches folders whose type is NULL, which <> would
    // skip. RETURNING yields the folders that need a recount.
    if (status == "send_failed") {
      auto ids = db::query_texts(conn->get(),
                                 "DELETE FROM message_bridge WHERE message_id = ?1 AND folder_id IN (SELECT id FROM "
                                 "folders WHERE folder_type IS NOT 'outbox') AND EXISTS (SELECT 1 FROM messages WHERE "
                                 "id = ?1 AND sync_status = 'send_failed') RETURNING folder_id",
                                 message_id);
      if (!ids)
        logging::warn(kTarget, "[draft-push] 실패 행 라벨 bridge 정리 실패 msg={}: {}", message_id, ids.error().text());
      else
        folders = std::move(*ids);
    }
  }
  // Runs after the connection's scope has closed; the list is empty for a 'sent' message.
  for (const auto& folder : folders) {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    if (!recount) warn_badge("[draft-push] 실패 행 정리 후 배지 갱신 실패 folder=", folder, recount.error());
  }
  co_return std::expected<void, std::string>{};
}

void spawn_sent_draft_cleanup(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                              std::string account_id, std::string message_id) {
  // Everything is passed as a parameter and nothing captured: parameters live in the coroutine
  // frame, while this closure is destroyed when the function returns and the detached task may
  // still be running.
  auto task = [](std::optional<platform::AppHandle> app, db::pool::PoolHandle pool, std::string account_id,
                 std::string message_id) -> asio::awaitable<void> {
    auto changed = co_await cleanup_sent_draft_on_server(pool, account_id, message_id);
    if (!changed) {
      logging::warn(kTarget, "[imap-draft] 발송 후 Drafts 정리 실패 msg={} (sweep 재시도): {}", message_id,
                    changed.error());
      co_return;
    }
    // Windows are told only when a membership really changed and a handle was supplied.
    if (*changed && app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json::object());
  };
  rt::spawn_detached(task(std::move(app), std::move(pool), std::move(account_id), std::move(message_id)),
                     "sent draft clean-up");
}

void spawn_failed_send_draft_cleanup(db::pool::PoolHandle pool, std::string message_id) {
  // Captures nothing, for the same lifetime reason as the task above.
  auto task = [](db::pool::PoolHandle pool, std::string message_id) -> asio::awaitable<void> {
    std::string account_id;
    {
      auto conn = co_await pool->acquire();
      if (!conn) co_return;
      auto ids = db::query_texts(conn->get(), "SELECT account_id FROM messages WHERE id = ?", message_id);
      // Without an account the route can't be chosen, so the task ends silently on a failed query
      // or a deleted message.
      if (!ids || ids->empty()) co_return;
      account_id = ids->front();
    }
    const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
    // A default-constructed expected<void> means success, so the IMAP branch below assigns it only
    // on failure.
    std::expected<void, std::string> done;
    if (gmail) {
      done = co_await cleanup_sent_gmail_draft(pool, account_id, message_id);
    } else {
      auto changed = co_await cleanup_sent_draft_on_server(pool, account_id, message_id);
      if (!changed) done = std::unexpected(changed.error());
    }
    if (!done) logging::warn(kTarget, "[Outbox] 발송 실패 후 서버 초안 정리 실패 msg={} (sweep 재시도): {}", message_id, done.error());
  };
  rt::spawn_detached(task(std::move(pool), std::move(message_id)), "failed send draft clean-up");
}

}  // namespace brimlet::mail::outbox

/*
 * Writes compose requests into message rows and relinks drafts from the Drafts folder to the
 * Outbox. Saving inserts a new row or, inside a transaction, checks the existing row's state and
 * rewrites its content. Promotion first waits for the account's draft push lock and resolves both
 * folders, then checks, rewrites and relinks the row in one transaction, and refreshes the folder
 * badges after the commit. Both paths judge a row by its sync_status and ask is_server_draft about
 * a "synced" one. Folder membership lives in message_bridge, where a NULL uid marks a link without
 * a server uid.
 */
#include "mail/outbox/outbox_rows.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "mail/compose/limits.h"
#include "mail/outbox/draft_rows.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/storage/sync_state.h"
#include "sync/locks.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// The row as read inside the promotion's transaction; the checks and the later status change both
// go by this one reading.
struct RowState {
  std::string sync_status;
  std::string account_id;
  std::optional<std::string> gmail_draft_id;
};

// Text for refusal messages: a NULL id shows as None, the id r1 as Some("r1").
std::string show(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// A lower layer's keyed text, as the commands hand it on.
std::unexpected<error::IpcError> keyed_failure(const std::string& keyed) { return std::unexpected(error::IpcError::from_keyed(keyed)); }

// An id of no row names nothing: the page asked for a draft that is not there (never saved, or gone since).
std::unexpected<error::IpcError> no_draft_row(const std::string& id) {
  return std::unexpected(error::IpcError::not_found_with_detail("error.mail.draft_not_editable", "id=" + id));
}

}  // namespace

asio::awaitable<std::expected<std::string, error::IpcError>> save_to_outbox(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            const compose::ComposeRequest& request,
                                                                            std::string sync_status,
                                                                            std::optional<std::string> existing_id) {
  // Done before the branch so that a new row and a rewritten one store the same deduplicated
  // images.
  compose::ComposeRequest deduped = compose::with_deduped_inline_images(request);
  if (!existing_id) {
    NewRowTarget target = SyncStatusTarget{std::move(sync_status)};
    auto made = co_await insert_new_local_row(std::move(target), pool, std::move(account_id), std::move(deduped));
    if (!made) co_return keyed_failure(made.error());
    co_return std::move(*made);
  }
  const std::string& id = *existing_id;
  // An immediate transaction takes SQLite's write lock at once, so no other writer can change the
  // row between the state check and the rewrite. Each early return below leaves before the commit.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return keyed_failure("error.mail.outbox_failed: tx " + tx.error().text());
  auto& c = tx->conn();
  std::optional<std::pair<std::string, std::optional<std::string>>> row;
  {
    auto stmt =
        c.prepare(db::Cached{"SELECT sync_status, gmail_draft_id FROM messages WHERE id = ? AND account_id = ?"});
    if (!stmt) co_return keyed_failure("error.mail.outbox_failed: " + stmt.error().text());
    stmt->bind_all(id, account_id);
    auto step = stmt->step();
    if (!step) co_return keyed_failure("error.mail.outbox_failed: " + step.error().text());
    // The outer optional tells whether the row exists, the inner one whether its gmail_draft_id is
    // NULL.
    if (*step) row.emplace(stmt->column_text(0), stmt->column_optional_text(1));
  }
  // Another account's draft is not there for this one: written through it, the row would hold text its own
  // account's server never gets.
  if (!row) co_return no_draft_row(id);
  // Reads the row without testing it, so it may be called only after the missing-row return above.
  auto refuse = [&]() {
    return keyed_failure("error.mail.draft_not_editable: id=" + id + " row=Some((\"" + row->first + "\", " + show(row->second) + "))");
  };
  // A "draft" row passes, a "synced" one only when it is a server draft, and anything else is
  // refused. That includes "send_failed", which promotion accepts but saving does not.
  if (row->first == "synced") {
    auto server = is_server_draft(c, id);
    if (!server) co_return keyed_failure(server.error());
    if (!*server) co_return refuse();
  } else if (row->first != "draft") {
    co_return refuse();
  }
  // One link to a trash folder is enough to refuse, even if the message is linked to other folders
  // too. The check stands before the first write.
  auto in_trash =
      db::query_int(c,
                    db::Cached{"SELECT EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = b.folder_id "
                               "WHERE b.message_id = ? AND f.folder_type = 'trash')"},
                    id);
  if (!in_trash) co_return keyed_failure("error.mail.outbox_failed: trash " + in_trash.error().text());
  if (in_trash->value_or(0) == 1) co_return keyed_failure("error.mail.draft_in_trash: id=" + id);
  auto drafts_uid =
      db::query_int(c,
                    db::Cached{"SELECT b.uid FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE "
                               "b.message_id = ? AND f.folder_type = 'drafts' AND b.uid IS NOT NULL LIMIT 1"},
                    id);
  if (!drafts_uid) co_return keyed_failure("error.mail.outbox_failed: drafts uid " + drafts_uid.error().text());
  // A synced draft with a server copy, known by its uid in Drafts or its gmail_draft_id, must go
  // back to "draft" because its new content no longer matches that copy. For example, "synced"
  // with uid 41 becomes "draft"; a row that is already "draft" keeps its status and only gets the
  // new time.
  const bool redirty = row->first == "synced" && (drafts_uid->has_value() || row->second.has_value());
  const std::string now = storage::now_text();
  // Runs on the transaction's connection and shares one timestamp with the update below, so
  // content and status are committed together.
  if (auto applied = apply_draft_content(c, id, deduped, now); !applied) co_return keyed_failure(applied.error());
  auto updated =
      redirty
          ? db::execute(c,
                        db::Cached{"UPDATE messages SET sync_status = 'draft', body_fetched = 1, updated_at = ? "
                                   "WHERE id = ?"},
                        now, id)
          : db::execute(c, db::Cached{"UPDATE messages SET body_fetched = 1, updated_at = ? WHERE id = ?"}, now, id);
  if (!updated) co_return keyed_failure("error.mail.outbox_failed: re-dirty " + updated.error().text());
  auto committed = tx->commit();
  if (!committed) co_return keyed_failure("error.mail.outbox_failed: commit " + committed.error().text());
  co_return id;
}

asio::awaitable<std::expected<void, error::IpcError>> promote_draft_for_send(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string draft_id,
                                                                             const compose::ComposeRequest& request,
                                                                             std::chrono::milliseconds lock_wait) {
  auto lock = sync::locks::domain_sync_lock(account_id, "imap-draft-push");
  const rt::Clock::duration wait = lock_wait;
  // The guard lives until the coroutine ends, so a lock that was obtained also covers the badge
  // refresh. A timeout is only logged and promotion goes on, so nothing below may assume that no
  // draft push is running; the row checks inside the transaction decide.
  auto guard = co_await lock->lock_for(wait);
  if (!guard) logging::warn(kTarget, "[Outbox] 승격 — draft push 대기 상한 초과, 기다리지 않고 승격 msg={}", draft_id);

  auto drafts = co_await storage::get_folder_id_by_type(pool, account_id, "drafts");
  if (!drafts) co_return keyed_failure(drafts.error());
  // Both folders are resolved through the pool before the transaction opens. The Outbox is created
  // when missing, but Drafts may be absent, which is why later steps test its id first.
  auto outbox = co_await storage::ensure_local_folder(pool, account_id, "outbox", std::string(kLocalOutboxName));
  if (!outbox) co_return keyed_failure("error.mail.outbox_failed: " + outbox.error());
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return keyed_failure("error.mail.outbox_failed: tx " + tx.error().text());
    auto& c = tx->conn();
    std::optional<RowState> row;
    {
      auto stmt = c.prepare(db::Cached{"SELECT sync_status, account_id, gmail_draft_id FROM messages WHERE id = ?"});
      if (!stmt) co_return keyed_failure("error.mail.outbox_failed: " + stmt.error().text());
      stmt->bind_all(draft_id);
      auto step = stmt->step();
      if (!step) co_return keyed_failure("error.mail.outbox_failed: " + step.error().text());
      if (*step) row = RowState{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)};
    }
    // The row is read by id alone and the account compared here, so another account's draft gets
    // the same answer as an id that does not exist.
    if (!row || row->account_id != account_id) co_return no_draft_row(draft_id);
    // A draft or a failed send may go straight on; a "synced" row depends on the server draft test
    // below, and a status such as "sending" is refused.
    bool allowed = row && row->account_id == account_id &&
                   (row->sync_status == "draft" || row->sync_status == "send_failed");
    if (row && row->account_id == account_id && row->sync_status == "synced") {
      auto server = is_server_draft(c, draft_id);
      if (!server) co_return keyed_failure(server.error());
      allowed = *server;
    }
    if (!allowed) {
      const std::string shown =
          fmt::format("Some((\"{}\", \"{}\", {}))", row->sync_status, row->account_id, show(row->gmail_draft_id));
      co_return keyed_failure("error.mail.draft_not_editable: id=" + draft_id + " row=" + shown + " account=" + account_id);
    }
    const std::string now = storage::now_text();
    if (auto applied = apply_draft_content(c, draft_id, request, now); !applied) co_return keyed_failure(applied.error());
    if (auto r = db::execute(c, db::Cached{"UPDATE messages SET is_draft = 0 WHERE id = ?"}, draft_id); !r)
      co_return keyed_failure("error.mail.outbox_failed: promote " + r.error().text());
    // Only a synced row changes status here; "draft" and "send_failed" leave this function as they
    // came.
    if (row->sync_status == "synced") {
      if (auto r = db::execute(c, db::Cached{"UPDATE messages SET sync_status = 'queued' WHERE id = ?"}, draft_id); !r)
        co_return keyed_failure("error.mail.outbox_failed: promote queued " + r.error().text());
    }
    // Removes only a Drafts link without a uid. A draft linked with uid 41 keeps that link and is
    // in both Drafts and Outbox after the commit.
    if (*drafts) {
      if (auto r = db::execute(
              c, db::Cached{"DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ? AND uid IS NULL"},
              draft_id, **drafts);
          !r)
        co_return keyed_failure("error.mail.outbox_failed: unbridge " + r.error().text());
    }
    // OR IGNORE skips a link that collides with an existing one, so promoting a message already in
    // the Outbox does not fail here.
    if (auto r = db::execute(
            c, db::Cached{"INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid) VALUES (?, ?, NULL)"},
            draft_id, outbox->id);
        !r)
      co_return keyed_failure("error.database.insert_failed: bridge " + r.error().text());
    auto committed = tx->commit();
    if (!committed) co_return keyed_failure("error.mail.outbox_failed: commit " + committed.error().text());
  }
  // Badges are refreshed after the commit so that they count the moved message. A failure is only
  // logged: the promotion already stands, and an error would report it as failed.
  if (*drafts) {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, **drafts);
    if (!recount) logging::warn(kTarget, "[Outbox] 승격 뒤 drafts 배지 갱신 실패 folder={}: {}", **drafts, recount.error());
  }
  auto recount = co_await storage::sync_state::refresh_folder_badges(pool, outbox->id);
  if (!recount) logging::warn(kTarget, "[Outbox] 승격 뒤 outbox 배지 갱신 실패 folder={}: {}", outbox->id, recount.error());
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::mail::outbox

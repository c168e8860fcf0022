/*
 * Brings the local row of a mail accepted by Gmail to "sent". try_record_sent_gmail first runs one
 * UPDATE on the row while it is still "sending"; when another row already holds the remote id, it
 * rolls back and adopt_history_identity merges that row into this one in a second transaction.
 * Nothing is locked between the two transactions, so the second checks the status again. Badges
 * are recounted after its commit. gmail_send_thread_id and gmail_send_error_key stand apart from
 * this path: one reads a row, the other formats an error.
 */
#include "mail/outbox/gmail_record.h"

#include <sqlite3.h>

#include "logging/log.h"
#include "mail/outbox/record.h"
#include "mail/search/index.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
// The sync_status test makes this a compare-and-set: a row that has left "sending" matches nothing
// and the change count is 0. Both the plain record and the adoption run it.
constexpr std::string_view kRecordSql =
    "UPDATE messages SET remote_id = ?, from_addr = ?, from_name = ?, sync_status = 'sent', send_error = NULL, "
    "updated_at = ? WHERE id = ? AND sync_status = 'sending'";

// SQLite names the columns in the text of a unique violation, as in "UNIQUE constraint failed:
// messages.remote_id". The text check keeps other constraint errors from being taken for a row
// that already holds the id.
bool is_remote_id_clash(const db::DbError& e) {
  return e.kind == db::DbError::Kind::sqlite && e.code == SQLITE_CONSTRAINT &&
         e.message.find("remote_id") != std::string::npos;
}

struct RecordArgs {
  std::string account_id, message_id, remote_id, from_addr, from_name;
};

// Keeps the id of the sent message and gives it the folders, thread, date and flags of the history
// row, which is then deleted. One immediate transaction covers the check and the writes, so no
// other writer can change either row in between.
asio::awaitable<std::expected<bool, std::string>> adopt_history_identity(db::pool::PoolHandle pool,
                                                                        const RecordArgs& a) {
  logging::info(kTarget, "[Gmail] history 행이 remote_id 를 먼저 가짐 — identity 인계 msg={} remote={}", a.message_id,
                a.remote_id);
  auto fail = [&](const std::string& e) { return std::unexpected(sent_write_err(a.message_id, "adopt " + e)); };
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error().text());
  auto& c = tx->conn();
  auto sending = db::query_bool(c, "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ? AND sync_status = 'sending')",
                                a.message_id);
  if (!sending) co_return fail(sending.error().text());
  if (!*sending) co_return false;
  auto history = db::query_texts(c, "SELECT id FROM messages WHERE account_id = ? AND remote_id = ? AND id <> ?",
                                 a.account_id, a.remote_id, a.message_id);
  if (!history) co_return fail(history.error().text());
  // The row that caused the clash can be gone by now, since the first transaction has ended. The
  // message is left "sending" and the caller gets an error.
  if (history->empty()) co_return std::unexpected(sent_write_err(a.message_id, std::string_view("adopt: history 행 없음 — 다음 시도")));
  const std::string hid = history->front();
  // The message's own memberships go first, so that after the next statement it is in exactly the
  // folders of the history row.
  if (auto r = db::execute(c, "DELETE FROM message_bridge WHERE message_id = ?", a.message_id); !r)
    co_return fail(r.error().text());
  if (auto r = db::execute(c, "UPDATE message_bridge SET message_id = ?1 WHERE message_id = ?2", a.message_id, hid); !r)
    co_return fail(r.error().text());
  // Has to run while the history row exists, because each subselect reads from it. COALESCE keeps
  // the message's own Message-ID when the history row has none; the other columns are taken over
  // even when NULL.
  if (auto r = db::execute(
          c,
          "UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = ?2), internal_date = (SELECT "
          "internal_date FROM messages WHERE id = ?2), gmail_category = (SELECT gmail_category FROM messages WHERE id "
          "= ?2), message_id = COALESCE((SELECT message_id FROM messages WHERE id = ?2), message_id), is_read = "
          "(SELECT is_read FROM messages WHERE id = ?2), is_flagged = (SELECT is_flagged FROM messages WHERE id = ?2) "
          "WHERE id = ?1",
          a.message_id, hid);
      !r)
    co_return fail(r.error().text());
  // Frees the remote id. With the history row still there, the UPDATE below would hit the same
  // clash again.
  if (auto r = db::execute(c, "DELETE FROM messages WHERE id = ?", hid); !r) co_return fail(r.error().text());
  if (auto r = db::execute(c, kRecordSql, a.remote_id, a.from_addr, a.from_name, storage::now_text(), a.message_id); !r)
    co_return fail(r.error().text());
  {
    // Read after the record, so the search index gets the new from_addr. A body that is not loaded
    // yields NULL text.
    auto stmt = c.prepare(
        "SELECT m.subject, m.from_addr, m.to_addr, m.cc_addr, m.bcc_addr, (SELECT b.text FROM message_bodies b "
        "WHERE b.message_id = m.id AND b.is_loaded = 1) FROM messages m WHERE m.id = ?");
    if (!stmt) co_return fail(stmt.error().text());
    stmt->bind_all(a.message_id);
    auto row = stmt->step();
    if (!row) co_return fail(row.error().text());
    if (!*row) co_return fail(std::string("fts row missing"));
    search::Content content{stmt->column_optional_text(0), stmt->column_optional_text(1),
                            stmt->column_optional_text(2), stmt->column_optional_text(3),
                            stmt->column_optional_text(4), stmt->column_optional_text(5)};
    stmt = db::Statement();
    if (auto r = search::insert_fts_content_in_conn(c, a.message_id, content); !r) co_return fail(r.error().text());
  }
  // The deleted history row's id goes along with the commit for the clean-up of its search entry.
  std::vector<std::string> deleted_ids{hid};
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(deleted_ids));
  if (!committed) co_return std::unexpected(sent_write_err(a.message_id, "adopt commit " + committed.error()));
  std::vector<std::string> folders;
  auto conn = co_await pool->acquire();
  if (conn) {
    auto ids = db::query_texts(conn->get(), "SELECT folder_id FROM message_bridge WHERE message_id = ?", a.message_id);
    if (ids) folders = std::move(*ids);
  }
  // The record is committed by now, so a failed recount is logged and the result stays true; an
  // error here would report a recorded send as failed.
  for (const auto& folder : folders) {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    if (!recount)
      logging::warn(kTarget, "[Gmail] identity 인계 뒤 배지 갱신 실패 folder={}: {}", folder, recount.error());
  }
  logging::info(kTarget, "[Gmail] identity 인계 완료 msg={} history={} remote={}", a.message_id, hid, a.remote_id);
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::string>> gmail_send_thread_id(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  // A thread_id equal to the row's own id gives none. With thread_id "t9", a synced sibling in
  // "t9" that has a remote id makes the result "t9".
  auto ids = db::query_texts(
      conn->get(),
      "SELECT m.thread_id FROM messages m WHERE m.id = ? AND m.thread_id != m.id AND EXISTS (SELECT 1 FROM messages "
      "m2 WHERE m2.account_id = ? AND m2.thread_id = m.thread_id AND m2.id != m.id AND m2.remote_id IS NOT NULL AND "
      "m2.is_draft = 0 AND m2.is_deleted = 0 AND m2.sync_status = 'synced')",
      message_id, account_id);
  if (!ids || ids->empty()) co_return std::nullopt;
  co_return ids->front();
}

// The part before the first ": " is the key, the rest is detail. A connect failure with payload
// "timeout" becomes "error.network.gmail_connect_failed: timeout". Kinds without a case of their
// own use display() in place of payload().
std::string gmail_send_error_key(const send_transport::GmailSendError& error) {
  using K = send_transport::GmailSendError::Kind;
  switch (error.kind) {
    case K::connect:
    case K::token_refresh: return "error.network.gmail_connect_failed: " + error.payload();
    case K::transport:
    case K::local: return "error.mail.send_interrupted: gmail " + error.payload();
    case K::parse: return "error.mail.send_interrupted: gmail parse " + error.payload();
    default: return "error.gmail.send_failed: " + error.display();
  }
}

asio::awaitable<std::expected<bool, std::string>> try_record_sent_gmail(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::string message_id,
                                                                       std::string remote_id, std::string from_addr,
                                                                       std::string from_name) {
  RecordArgs a{std::move(account_id), std::move(message_id), std::move(remote_id), std::move(from_addr),
               std::move(from_name)};
  // Carries the clash out of the block below, so that the first transaction has ended before
  // adopt_history_identity begins its own.
  bool clash = false;
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(sent_write_err(a.message_id, tx.error().text()));
    auto changed =
        db::execute(tx->conn(), kRecordSql, a.remote_id, a.from_addr, a.from_name, storage::now_text(), a.message_id);
    if (!changed) {
      if (!is_remote_id_clash(changed.error())) co_return std::unexpected(sent_write_err(a.message_id, changed.error().text()));
      tx->rollback();
      clash = true;
    } else {
      // Returns before the outbox bridges are touched, so a row that is no longer "sending" keeps
      // them.
      if (*changed == 0) co_return false;
      // In the same transaction as the status change, so the message cannot be seen as "sent"
      // while still in the outbox.
      if (auto o = delete_outbox_bridges(tx->conn(), a.message_id, a.account_id); !o)
        co_return std::unexpected(sent_write_err(a.message_id, "outbox bridge " + o.error().text()));
      auto committed = tx->commit();
      if (!committed) co_return std::unexpected(sent_write_err(a.message_id, committed.error().text()));
      co_return true;
    }
  }
  if (clash) {
    auto adopted = co_await adopt_history_identity(pool, a);
    co_return adopted;
  }
  co_return false;
}

}  // namespace brimlet::mail::outbox

#include "mail/outbox/record.h"

#include "mail/storage/common.h"
#include "mail/storage/folders.h"

namespace brimlet::mail::outbox {

std::string sent_write_err(std::string_view message_id, std::string_view detail) {
  return "error.mail.terminal_write_failed: msg_id=" + std::string(message_id) + " target=sent db_err=" +
         std::string(detail);
}

asio::awaitable<std::expected<SentFolderTarget, std::string>> resolve_sent_folder(db::pool::PoolHandle pool,
                                                                                 std::string account_id) {
  const std::string prefix = "error.mail.terminal_write_failed: sent folder ";
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(prefix + conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, full_path, is_local FROM folders WHERE account_id = ? AND folder_type = 'sent' "
        "ORDER BY is_local ASC LIMIT 1");
    if (!stmt) co_return std::unexpected(prefix + stmt.error().text());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(prefix + row.error().text());
    if (*row) co_return SentFolderTarget{stmt->column_text(0), stmt->column_text(1), stmt->column_int(2) != 0};
  }
  auto made = co_await storage::ensure_local_folder(pool, account_id, "sent", "보낸 편지함");
  if (!made) co_return std::unexpected(prefix + made.error());
  co_return SentFolderTarget{made->id, made->full_path, true};
}

db::DbResult<void> join_early_copy_thread(db::Connection& conn, const std::string& account_id,
                                          const std::string& rfc_message_id, const std::string& message_id) {
  auto done = db::execute(conn,
                          "UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = ?3) "
                          "WHERE +account_id = ?1 AND id <> ?3 AND thread_id IN (SELECT thread_id FROM messages "
                          "WHERE message_id = ?2 AND account_id = ?1 AND id <> ?3)",
                          account_id, rfc_message_id, message_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

db::DbResult<void> insert_sent_bridge_read(db::Connection& conn, const std::string& message_id,
                                           const std::string& sent_folder_id) {
  auto done = db::execute(conn,
                          "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, flags, is_read) "
                          "VALUES (?, ?, NULL, '[\"Seen\"]', 1)",
                          message_id, sent_folder_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

db::DbResult<void> delete_outbox_bridges(db::Connection& conn, const std::string& message_id,
                                         const std::string& account_id) {
  auto done = db::execute(conn,
                          "DELETE FROM message_bridge WHERE message_id = ? AND folder_id IN "
                          "(SELECT id FROM folders WHERE account_id = ? AND folder_type = 'outbox')",
                          message_id, account_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

asio::awaitable<std::expected<std::optional<SentFolderTarget>, std::string>> try_record_sent_smtp(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::string rfc_message_id,
    std::optional<SentFolderTarget> sent_folder, RecordRider rider) {
  std::expected<SentFolderTarget, std::string> target = std::unexpected(std::string());
  if (sent_folder) {
    target = std::move(*sent_folder);
  } else {
    auto resolved = co_await resolve_sent_folder(pool, account_id);
    target = std::move(resolved);
  }
  if (!target) co_return std::unexpected(target.error());
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(sent_write_err(message_id, tx.error().text()));
  auto& conn = tx->conn();
  auto claimed = db::execute(conn,
                             "UPDATE messages SET message_id = ?, sync_status = 'sent', send_error = NULL, "
                             "updated_at = ? WHERE id = ? AND sync_status = 'sending'",
                             rfc_message_id, storage::now_text(), message_id);
  if (!claimed) co_return std::unexpected(sent_write_err(message_id, claimed.error().text()));
  if (*claimed == 0) co_return std::optional<SentFolderTarget>();
  if (auto j = join_early_copy_thread(conn, account_id, rfc_message_id, message_id); !j)
    co_return std::unexpected(sent_write_err(message_id, "thread " + j.error().text()));
  if (auto b = insert_sent_bridge_read(conn, message_id, target->folder_id); !b)
    co_return std::unexpected(sent_write_err(message_id, "sent bridge " + b.error().text()));
  if (auto o = delete_outbox_bridges(conn, message_id, account_id); !o)
    co_return std::unexpected(sent_write_err(message_id, "outbox bridge " + o.error().text()));
  if (rider) rider(conn);
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(sent_write_err(message_id, committed.error().text()));
  co_return std::optional<SentFolderTarget>(std::move(*target));
}

asio::awaitable<std::expected<void, std::string>> finalize_message_state(db::pool::PoolHandle pool,
                                                                         std::string message_id, std::string status,
                                                                         std::optional<std::string> send_error) {
  auto fail = [&](const std::string& e) {
    return std::unexpected("error.mail.terminal_write_failed: msg_id=" + message_id + " target=" + status +
                           " db_err=" + e);
  };
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error().text());
  auto done = db::execute(conn->get(), "UPDATE messages SET sync_status = ?, send_error = ?, updated_at = ? WHERE id = ?",
                          status, send_error, storage::now_text(), message_id);
  if (!done) co_return fail(done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::outbox

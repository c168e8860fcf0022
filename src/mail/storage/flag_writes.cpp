#include "mail/storage/flag_writes.h"

#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/storage/gmail.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage {
namespace storage = ::brimlet::mail::storage;

std::expected<void, std::string> update_message_flags_on(db::Connection& conn, const std::string& message_id,
                                                         const std::string& flags) {
  const FlagBits bits = parse_flags(flags);
  auto done = db::execute(conn,
                          "UPDATE messages SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, is_draft = "
                          "CASE WHEN sync_status IN ('queued', 'sending', 'sent', 'send_failed') THEN 0 ELSE ? END, "
                          "is_deleted = ?, updated_at = ? WHERE id = ?",
                          flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted, now_text(),
                          message_id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

asio::awaitable<std::expected<void, std::string>> update_message_flags(db::pool::PoolHandle pool,
                                                                       std::string message_id, std::string flags) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return update_message_flags_on(conn->get(), message_id, flags);
}

std::expected<void, std::string> set_bridge_flag_in_tx(db::Connection& conn, const std::string& message_id,
                                                       const std::string& folder_id, std::string_view flag, bool on) {
  auto stmt = conn.prepare("SELECT flags FROM message_bridge WHERE message_id = ? AND folder_id = ?");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id, folder_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::unexpected("error.mail.not_found");
  const std::string flags = edit_flag_list(stmt->column_optional_text(0), flag, on, true);
  const FlagBits bits = parse_flags(flags);
  auto bridge = db::execute(conn,
                            "UPDATE message_bridge SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, "
                            "is_draft = ?, is_deleted = ?, flags_dirty = 1 WHERE message_id = ? AND folder_id = ?",
                            flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted, message_id,
                            folder_id);
  if (!bridge) return std::unexpected(bridge.error().text());
  return update_message_flags_on(conn, message_id, flags);
}

asio::awaitable<std::expected<void, std::string>> set_bridge_flag_local(db::pool::PoolHandle pool,
                                                                        std::string message_id,
                                                                        std::string folder_id, std::string flag,
                                                                        bool on) {
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto done = set_bridge_flag_in_tx(tx->conn(), message_id, folder_id, flag, on);
  if (!done) co_return std::unexpected(done.error());  // the dropped transaction rolls back
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

std::expected<std::vector<std::string>, std::string> update_all_bridge_flags_in_tx(db::Connection& conn,
                                                                                  const std::string& message_id,
                                                                                  std::string_view flag, bool on) {
  GmailFlagColumn column;
  if (flag == "Seen") column = GmailFlagColumn::is_read;
  else if (flag == "Flagged") column = GmailFlagColumn::is_flagged;
  else return std::unexpected("update_all_bridge_flags: 지원하지 않는 flag " + std::string(flag));
  return set_gmail_flag_all_bridges_in_tx(conn, {message_id}, column, on);
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> update_all_bridge_flags(
    db::pool::PoolHandle pool, std::string message_id, std::string flag, bool on) {
  if (flag != "Seen" && flag != "Flagged")
    co_return std::unexpected("update_all_bridge_flags: 지원하지 않는 flag " + flag);
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto folders = update_all_bridge_flags_in_tx(tx->conn(), message_id, flag, on);
  if (!folders) co_return std::unexpected(folders.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::move(*folders);
}

}  // namespace brimlet::mail::storage

/*
 * Reads a message's attachment records from a pooled connection, casting part ids to integers so
 * that "2" sorts before "10", which plain text order would reverse.
 */
#include "mail/storage/attachment_list.h"

#include "db/sqlite.h"

namespace brimlet::mail::storage {

asio::awaitable<std::expected<std::vector<Attachment>, std::string>> list_attachments(db::pool::PoolHandle pool,
                                                                                      std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, message_id, filename, mime_type, size, part_id, content_id, is_inline, method, local_path, fetched, "
      "created_at FROM attachments WHERE message_id = ? ORDER BY CAST(part_id AS INTEGER), id");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id);
  std::vector<Attachment> out;
  while (true) {
    auto row = stmt->step();
    // A failed step drops the rows gathered so far: the caller gets either the whole list or an
    // error, and a message without attachments gives an empty list.
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back(row_to_attachment(*stmt));
  }
  co_return out;
}

}  // namespace brimlet::mail::storage

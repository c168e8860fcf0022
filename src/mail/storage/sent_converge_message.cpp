/*
 * Moves one sent message to 'synced' with a single UPDATE that carries the whole condition in its
 * WHERE clause, so test and change cannot be separated by another write.
 */
#include "mail/storage/sent_converge_message.h"

#include "mail/storage/common.h"

namespace brimlet::mail::storage {

namespace {
// Which message may converge; kept word for word with the account-wide sweep's condition.
constexpr std::string_view kSentConvergeCondition =
    "sync_status = 'sent' AND gmail_draft_id IS NULL AND EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON "
    "f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = 'sent' AND f.is_local = 0 AND mb.uid "
    "IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
    "mb.message_id = messages.id AND f.folder_type = 'drafts' AND mb.uid IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM "
    "message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = "
    "'outbox')";
}  // namespace

asio::awaitable<std::expected<bool, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                               std::string local_message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The flags come from the server Sent copy with the lowest UID: of copies with UIDs 40 and 52,
  // the one with 40 decides. If its flags are NULL, COALESCE keeps the message's own.
  const std::string sql =
      "UPDATE messages SET sync_status = 'synced', is_draft = 0, flags = COALESCE((SELECT b.flags FROM message_bridge "
      "b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = messages.id AND f.is_local = 0 AND f.folder_type = "
      "'sent' AND b.uid IS NOT NULL ORDER BY b.uid LIMIT 1), flags), updated_at = ? WHERE id = ? AND " +
      std::string(kSentConvergeCondition);
  auto changed = db::execute(conn->get(), sql, now_text(), local_message_id);
  if (!changed) co_return std::unexpected(changed.error().text());
  // False covers an unknown id as well as an unmet condition. A repeated call also gives false,
  // since the row is no longer 'sent'.
  co_return *changed > 0;
}

}  // namespace brimlet::mail::storage

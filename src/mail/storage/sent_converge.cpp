#include "mail/storage/sent_converge.h"

#include <string>

#include "db/sqlite.h"
#include "mail/storage/common.h"

namespace brimlet::mail::storage {
namespace {

// The new state of a converging row: synced, no longer a draft, with the flags of its first server Sent copy.
constexpr std::string_view kConvergeSet =
    "UPDATE messages SET sync_status = 'synced', is_draft = 0, flags = COALESCE((SELECT mb.flags FROM "
    "message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = "
    "'sent' AND f.is_local = 0 AND mb.uid IS NOT NULL ORDER BY mb.uid LIMIT 1), flags), updated_at = ?1 WHERE ";

// Which row may converge: sent, its server Sent copy known by UID, no pushed draft copy and no Outbox membership
// left. The account-wide sweep and the single message after its upload share it.
constexpr std::string_view kConvergeCondition =
    "sync_status = 'sent' AND gmail_draft_id IS NULL AND EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON "
    "f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = 'sent' AND f.is_local = 0 AND mb.uid "
    "IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
    "mb.message_id = messages.id AND f.folder_type = 'drafts' AND mb.uid IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM "
    "message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = "
    "'outbox')";

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string now) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  static const std::string sql =
      std::string(kConvergeSet) + "account_id = ?2 AND " + std::string(kConvergeCondition);
  auto changed = db::execute(tx->conn(), sql, now, account_id);
  if (!changed) co_return std::unexpected(changed.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return *changed;
}

asio::awaitable<std::expected<bool, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                               std::string local_message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  static const std::string sql = std::string(kConvergeSet) + "id = ?2 AND " + std::string(kConvergeCondition);
  auto changed = db::execute(conn->get(), sql, now_text(), local_message_id);
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed > 0;
}

}  // namespace brimlet::mail::storage

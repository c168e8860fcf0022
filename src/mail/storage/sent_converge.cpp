#include "mail/storage/sent_converge.h"

#include "db/sqlite.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kConverge =
    "UPDATE messages SET sync_status = 'synced', is_draft = 0, flags = COALESCE((SELECT mb.flags FROM "
    "message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = "
    "'sent' AND f.is_local = 0 AND mb.uid IS NOT NULL ORDER BY mb.uid LIMIT 1), flags), updated_at = ?2 WHERE "
    "account_id = ?1 AND sync_status = 'sent' AND gmail_draft_id IS NULL AND sync_status != 'synced' AND EXISTS "
    "(SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND "
    "f.folder_type = 'sent' AND f.is_local = 0 AND mb.uid IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_bridge "
    "mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = 'drafts' AND "
    "mb.uid IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
    "mb.message_id = messages.id AND f.folder_type = 'outbox')";

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> converge_imap_sent_to_synced(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string now) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto changed = db::execute(tx->conn(), kConverge, account_id, now);
  if (!changed) co_return std::unexpected(changed.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return *changed;
}

}  // namespace brimlet::mail::storage

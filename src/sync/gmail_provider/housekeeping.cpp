#include "sync/gmail_provider/housekeeping.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kHousekeepingTarget = "brimlet_desktop_lib::sync::gmail_provider::housekeeping";

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> converge_gmail_sent_to_synced(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       std::string now) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // A sent row has reached the server once a folder membership carries its Gmail id, and no Outbox holds it.
  auto changed = db::execute(
      conn->get(),
      "UPDATE messages SET sync_status = 'synced', flags = '[]', updated_at = ?2 WHERE account_id = ?1 AND "
      "sync_status = 'sent' AND is_draft = 0 AND remote_id IS NOT NULL AND gmail_draft_id IS NULL AND sync_status != "
      "'synced' AND EXISTS (SELECT 1 FROM message_bridge mb WHERE mb.message_id = messages.id AND mb.remote_id = "
      "messages.remote_id) AND NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id "
      "WHERE mb.message_id = messages.id AND f.folder_type = 'outbox')",
      account_id, now);
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed;
}

asio::awaitable<std::expected<void, SyncError>> gmail_housekeeping(const GmailApiSyncProvider& provider,
                                                                   std::string account_id,
                                                                   rt::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto converged = co_await converge_gmail_sent_to_synced(provider.pool(), account_id, mail::storage::now_text());
  if (!converged) {
    logging::warn(kHousekeepingTarget, "[Gmail][sent-converge] 실패 — 다음 sync 재시도 account={}: {}", account_id,
                  converged.error());
  } else if (*converged > 0) {
    logging::debug(kHousekeepingTarget, "[Gmail][sent-converge] sent→synced {}건 account={}", *converged, account_id);
  }
  co_return std::expected<void, SyncError>{};
}

}  // namespace brimlet::sync::gmail_provider

#include "sync/gmail_provider/housekeeping.h"

#include "db/sqlite.h"
#include "gmail/drafts.h"
#include "logging/log.h"
#include "mail/search/index.h"
#include "mail/storage/common.h"
#include "sync/neighbours.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kHousekeepingTarget = "brimlet_desktop_lib::sync::gmail_provider::housekeeping";

using IdPairs = std::vector<std::pair<std::string, std::string>>;

DraftHousekeepingCalls::Call unbuilt_draft_call(std::string what) {
  return [what = std::move(what)](db::pool::PoolHandle, std::string,
                                  std::string) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(neighbours::unavailable("drafts", what));
  };
}

// (message id, Gmail draft id) rows of one of the steps' reads; a database failure reads as no rows, and the next
// pass reads again.
asio::awaitable<IdPairs> draft_rows_of(db::pool::PoolHandle pool, std::string sql, std::string account_id) {
  IdPairs rows;
  auto conn = co_await pool->acquire();
  if (!conn) co_return rows;
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return rows;
  stmt->bind_all(account_id);
  for (;;) {
    auto more = stmt->step();
    if (!more) co_return IdPairs{};
    if (!*more) break;
    rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  co_return rows;
}

asio::awaitable<std::expected<void, SyncError>> push_pending_drafts(const GmailApiSyncProvider& provider,
                                                                    const std::string& account_id,
                                                                    const rt::CancellationToken& token) {
  const auto& n = neighbours::get();
  auto pending = co_await n.list_pending_push_drafts(provider.pool(), account_id);
  if (!pending || pending->empty()) co_return std::expected<void, SyncError>{};
  auto due = co_await n.filter_auto_pushable_drafts(provider.pool(), std::move(*pending));
  if (!due) co_return std::expected<void, SyncError>{};
  // A copy, so that an install meanwhile never pulls the call out from under a push in flight.
  const auto push = draft_housekeeping_calls().push_gmail_draft;
  for (const auto& id : *due) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto pushed = co_await push(provider.pool(), account_id, id);
    if (!pushed) logging::warn(kHousekeepingTarget, "[draft-push][retry] msg={}: {}", id, pushed.error());
  }
  co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> clean_sent_server_drafts(const GmailApiSyncProvider& provider,
                                                                         const std::string& account_id,
                                                                         const rt::CancellationToken& token) {
  const auto rows = co_await draft_rows_of(
      provider.pool(),
      "SELECT id, gmail_draft_id FROM messages WHERE account_id=? AND is_draft=0 AND sync_status IN "
      "('sent','send_failed') AND gmail_draft_id IS NOT NULL AND sync_status != 'synced'",
      account_id);
  const auto cleanup = draft_housekeeping_calls().cleanup_sent_gmail_draft;
  for (const auto& [id, draft_id] : rows) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto cleaned = co_await cleanup(provider.pool(), account_id, id);
    if (!cleaned) logging::warn(kHousekeepingTarget, "[draft-push][retry-del] msg={}: {}", id, cleaned.error());
  }
  co_return std::expected<void, SyncError>{};
}

// A draft deleted here stays as a tombstone row while its Gmail draft exists; once that is gone (deleted now, or
// already), the row and its search content go too.
asio::awaitable<std::expected<void, SyncError>> delete_tombstoned_drafts(const GmailApiSyncProvider& provider,
                                                                         const std::string& account_id,
                                                                         const rt::CancellationToken& token) {
  const auto rows = co_await draft_rows_of(
      provider.pool(), "SELECT id, gmail_draft_id FROM messages WHERE account_id=? AND is_deleted=1 AND gmail_draft_id IS NOT NULL",
      account_id);
  for (const auto& [id, draft_id] : rows) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto deleted = co_await gmail::drafts::delete_draft_with_retry(provider.tokens(), account_id, draft_id);
    if (!deleted && deleted.error().kind() != gmail::GmailError::Kind::not_found) {
      logging::warn(kHousekeepingTarget, "[draft-push][retry-tombstone] msg={}: {}", id, deleted.error().display());
      continue;
    }
    auto unindexed = co_await mail::search::delete_fts_content(provider.pool(), id);
    if (!unindexed)
      logging::warn(kHousekeepingTarget, "[draft-push][retry-tombstone] FTS 정리 실패 msg={}: {}", id, unindexed.error());
    auto conn = co_await provider.pool()->acquire();
    if (conn) (void)db::execute(conn->get(), "DELETE FROM messages WHERE id=?", id);
  }
  co_return std::expected<void, SyncError>{};
}

}  // namespace

DraftHousekeepingCalls& draft_housekeeping_calls() {
  static DraftHousekeepingCalls calls{.push_gmail_draft = unbuilt_draft_call("gmail draft push"),
                                      .cleanup_sent_gmail_draft = unbuilt_draft_call("gmail sent draft cleanup")};
  return calls;
}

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
  auto pushed = co_await push_pending_drafts(provider, account_id, token);
  if (!pushed) co_return pushed;
  auto cleaned = co_await clean_sent_server_drafts(provider, account_id, token);
  if (!cleaned) co_return cleaned;
  auto converged = co_await converge_gmail_sent_to_synced(provider.pool(), account_id, mail::storage::now_text());
  if (!converged) {
    logging::warn(kHousekeepingTarget, "[Gmail][sent-converge] 실패 — 다음 sync 재시도 account={}: {}", account_id,
                  converged.error());
  } else if (*converged > 0) {
    logging::debug(kHousekeepingTarget, "[Gmail][sent-converge] sent→synced {}건 account={}", *converged, account_id);
  }
  auto swept = co_await delete_tombstoned_drafts(provider, account_id, token);
  co_return swept;
}

}  // namespace brimlet::sync::gmail_provider

/*
 * Rebuilds agreement between the local recent mail and Gmail by a full comparison, then commits a
 * new history cursor. The server's window is listed first, stored recent messages missing from it
 * are checked one by one, and a recheck of older mail is scheduled before the commit. Ids that
 * could not be settled gather in one failed list, which starts with the window's own failures and
 * goes on to the commit and the maintenance. An error at any earlier step returns before the
 * commit.
 */
#include "sync/gmail_provider/reconcile.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/maintenance.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/sync_state.h"
#include "sync/gmail_provider/window.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kReconcileTarget = "brimlet_desktop_lib::sync::gmail_provider::reconcile";

// Picks the stored messages that may be compared with the listing. Rows without a remote id or
// date are left out, as are drafts and, by SQL's null rules, rows with a null sync_status. A
// message dated exactly at the boundary is included.
asio::awaitable<std::expected<std::vector<std::string>, SyncError>> local_recent_ids(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string boundary) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto ids = db::query_texts(conn->get(),
                             "SELECT remote_id FROM messages WHERE account_id = ? AND remote_id IS NOT NULL AND "
                             "internal_date IS NOT NULL AND internal_date >= ? AND sync_status != 'draft'",
                             account_id, boundary);
  if (!ids) co_return std::unexpected(SyncError::storage(ids.error().text()));
  co_return std::move(*ids);
}

// Counts the local deletions that succeeded; failed ones go to the failed list instead.
struct UnlistedOutcome {
  std::int64_t deleted = 0;
};

// A stored message the listing lacks is asked about before anything is deleted: an empty or cut-short listing
// must not wipe mail. Only a read that answers not found deletes; one still there is saved again.
asio::awaitable<std::expected<UnlistedOutcome, SyncError>> settle_unlisted(GmailApiSyncProvider& provider,
                                                                           const gmail::GmailClient& client,
                                                                           const std::string& account_id,
                                                                           const LabelMap& labels,
                                                                           std::vector<std::string> unlisted,
                                                                           std::vector<std::string>& failed) {
  UnlistedOutcome outcome;
  std::vector<MetadataStream::Pair> pairs;
  for (auto& id : unlisted) pairs.emplace_back(std::move(id), std::nullopt);
  MetadataStream stream(client, std::move(pairs));
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    // Gmail still has the message, so its absence from the listing was no sign of deletion.
    if (item->outcome) {
      auto saved = co_await save_meta(provider, account_id, item->id, std::move(*item->outcome), labels);
      if (!saved) {
        logging::warn(kReconcileTarget, "[Gmail] reconcile 저장 실패 id={}: {}", item->id, saved.error());
        // This is the caller's list, so the id is still known when the cursor is committed.
        failed.push_back(item->id);
      }
      continue;
    }
    const auto& error = item->outcome.error();
    if (error.kind() == gmail::GmailError::Kind::not_found) {
      auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, item->id);
      if (deleted) {
        ++outcome.deleted;
      } else {
        logging::warn(kReconcileTarget, "[Gmail] reconcile 삭제 실패 id={}: {}", item->id, deleted.error());
        failed.push_back(item->id);
      }
      continue;
    }
    // A refused token would fail the remaining reads as well, so the pass ends here, and the Auth
    // kind lets a caller's auth retry recognise it.
    if (error.kind() == gmail::GmailError::Kind::auth) co_return std::unexpected(SyncError::auth(error.message()));
    if (error.kind() == gmail::GmailError::Kind::cancelled) co_return std::unexpected(SyncError::account_stopped());
    // Any other error leaves open whether the message exists, so the local copy stays and the id
    // is noted as failed.
    logging::warn(kReconcileTarget, "[Gmail] reconcile 확인 실패 id={}: {}", item->id, error.display());
    failed.push_back(item->id);
  }
  co_return outcome;
}

}  // namespace

// The time is cut to whole seconds before the span is taken off: 12:00:00.9 counts as 12:00:00.
std::string reconcile_boundary(std::chrono::system_clock::time_point now) {
  return mail::storage::time_text(std::chrono::time_point_cast<std::chrono::seconds>(now) - kReconcileLocalSpan);
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> reconcile_full(GmailApiSyncProvider& provider,
                                                                        const gmail::GmailClient& client,
                                                                        std::string account_id,
                                                                        const LabelMap& labels,
                                                                        rt::CancellationToken token) {
  logging::warn(kReconcileTarget, "[Gmail] reconcile 시작 (account={})", account_id);
  // The history id is read before the listing on purpose. A change that arrives during the pass
  // then lies after the committed cursor and is found by the next history read; an id taken at the
  // end could skip it.
  auto profile = co_await client.get_profile();
  if (!profile) co_return std::unexpected(profile.error().to_sync_error());
  auto window = co_await sync_window(provider, client, account_id, labels, token, false);
  if (!window) co_return std::unexpected(std::move(window.error()));
  // One boundary serves both the local query and the older recheck below, so the recheck starts
  // where this comparison stops.
  const std::string boundary = reconcile_boundary(std::chrono::system_clock::now());
  auto local = co_await local_recent_ids(provider.pool(), account_id, boundary);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // Last check here before the step that can delete local messages.
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  std::vector<std::string> unlisted;
  // With a, b and c stored and a, c and d listed, only b is passed on for checking.
  for (auto& id : *local)
    if (!window->listed.contains(id)) unlisted.push_back(std::move(id));
  auto settled = co_await settle_unlisted(provider, client, account_id, labels, std::move(unlisted), window->failed);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  std::optional<OlderRecheckCursor> walk = OlderRecheckCursor{boundary, ""};
  // Saved before the history cursor: if this fails, the cursor does not move. In the other order,
  // a failure would leave a committed cursor without the recheck of older mail.
  auto scheduled = co_await save_older_recheck(provider.pool(), account_id, std::move(walk));
  if (!scheduled) co_return std::unexpected(std::move(scheduled.error()));
  logging::info(kReconcileTarget, "[Gmail] reconcile 완료: account={}, 서버 {} 건, 로컬 삭제 {} 건", account_id,
                window->listed.size(), settled->deleted);
  // Takes the history id from the start of the pass, together with the failures from both the
  // window and the unlisted check.
  auto committed = co_await settle_and_commit_cursor(provider.pool(), account_id, profile->history_id, window->failed);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Runs after the commit, so an error from here reaches the caller although the cursor has
  // already been committed.
  auto maintained = co_await post_commit_maintenance(provider, client, account_id, labels, window->failed, token);
  if (!maintained) co_return std::unexpected(std::move(maintained.error()));
  // The result is the number of messages the server listed, not the number saved or deleted.
  co_return static_cast<std::uint64_t>(window->listed.size());
}

}  // namespace brimlet::sync::gmail_provider

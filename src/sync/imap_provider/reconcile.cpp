#include "sync/imap_provider/reconcile.h"

#include <algorithm>
#include <unordered_set>

#include "logging/log.h"
#include "mail/imap_client/flags_search.h"
#include "mail/storage/server_flags.h"
#include "mail/storage/sync_state.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/chunk_save.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider::reconcile {
namespace {

namespace client = mail::imap_client;
namespace state = mail::storage::sync_state;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::reconcile";

}  // namespace

UidDiff diff_uid_sets(const std::vector<std::int64_t>& local, const std::vector<std::uint32_t>& server,
                      std::int64_t lower_bound, const std::set<std::int64_t>& pending,
                      std::optional<std::int64_t> selected_uid_next) {
  std::vector<std::int64_t> server_sorted(server.begin(), server.end());
  std::sort(server_sorted.begin(), server_sorted.end());
  std::vector<std::int64_t> local_sorted = local;
  std::sort(local_sorted.begin(), local_sorted.end());
  UidDiff diff;
  for (auto uid : local) {
    if (uid < lower_bound) continue;
    if (selected_uid_next && uid >= *selected_uid_next) continue;
    if (!std::binary_search(server_sorted.begin(), server_sorted.end(), uid)) diff.stale.push_back(uid);
  }
  std::int64_t previous = -1;
  for (auto uid : server_sorted) {
    if (uid == previous) continue;
    previous = uid;
    if (std::binary_search(local_sorted.begin(), local_sorted.end(), uid)) continue;
    if (pending.contains(uid)) continue;
    diff.missing.push_back(static_cast<std::uint32_t>(uid));
  }
  return diff;
}

std::int64_t inbox_window_lower_bound(std::int64_t lowest_local, std::int64_t oldest_synced,
                                      std::optional<std::int64_t> uid_next) {
  std::int64_t bound = lowest_local;
  if (oldest_synced > 0 && oldest_synced > bound) bound = oldest_synced;
  if (uid_next && *uid_next >= kInboxWindow + 1 && *uid_next - kInboxWindow > bound) bound = *uid_next - kInboxWindow;
  return std::max<std::int64_t>(bound, 1);
}

std::vector<std::uint32_t> drop_above_cursor(std::vector<std::uint32_t> missing, std::int64_t cursor) {
  std::erase_if(missing, [cursor](std::uint32_t uid) { return static_cast<std::int64_t>(uid) > cursor; });
  return missing;
}

asio::awaitable<std::expected<std::set<std::int64_t>, SyncError>> pending_source_uids_before_search(
    db::pool::PoolHandle pool, const mail::storage::Folder& folder) {
  auto pending = co_await state::get_pending_op_source_uids(std::move(pool), folder.id);
  if (!pending) co_return std::unexpected(SyncError::storage(pending.error()));
  co_return std::move(*pending);
}

asio::awaitable<std::expected<std::vector<std::int64_t>, SyncError>> local_uids_before_search(
    db::pool::PoolHandle pool, const mail::storage::Folder& folder) {
  auto uids = co_await mail::storage::folder_uids(std::move(pool), folder.id);
  if (!uids) co_return std::unexpected(SyncError::storage(uids.error()));
  co_return std::move(*uids);
}

asio::awaitable<std::expected<ReconcileOutcome, SyncError>> reconcile_uid_sets(
    db::pool::PoolHandle pool, std::string account_id, client::ImapSession& session, mail::storage::Folder folder,
    std::vector<std::int64_t> local, std::vector<std::uint32_t> server, std::int64_t lower_bound,
    std::set<std::int64_t> pending, std::optional<rt::CancellationToken> token, std::optional<std::int64_t> cursor,
    std::optional<std::int64_t> selected_uid_next) {
  ReconcileOutcome outcome;
  outcome.server_total = server.size();
  if (!server.empty()) outcome.lowest_server_uid = *std::min_element(server.begin(), server.end());
  auto diff = diff_uid_sets(local, server, lower_bound, pending, selected_uid_next);
  local.clear();
  if (cursor) diff.missing = drop_above_cursor(std::move(diff.missing), *cursor);
  if (!diff.missing.empty()) {
    auto again = co_await state::get_pending_op_source_uids(pool, folder.id);
    if (!again) co_return std::unexpected(SyncError::storage(again.error()));
    std::erase_if(diff.missing, [&](std::uint32_t uid) { return again->contains(uid); });
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  if (!diff.stale.empty()) {
    logging::info(kTarget, "[Reconcile] folder={}, stale UID 제거: {}건", folder.name, diff.stale.size());
    auto removed = co_await mail::storage::remove_stale_bridge_entries(pool, folder.id, std::move(diff.stale));
    if (!removed) co_return std::unexpected(SyncError::storage(removed.error()));
    outcome.removed = *removed;
  }
  if (!diff.missing.empty()) {
    logging::info(kTarget, "[Reconcile] folder={}, missing UID fetch: {}건", folder.name, diff.missing.size());
    std::uint64_t failed = 0;
    headers::HeaderSaveOptions options{0, headers::collects_recipients(folder), false, false};
    std::optional<SyncError> save_failure;
    chunk_save::OnSaved on_saved = [&](chunk_save::SaveResult& saved) {
      if (!saved) {
        save_failure = std::move(saved.error());
        return false;
      }
      outcome.saved += saved->saved;
      failed += saved->failed;
      if (!saved->held_uid) return true;
      logging::warn(kTarget, "[Reconcile] folder={} uid={} 저장 보류 — 남은 chunk 중단(다음 reconcile 재시도)",
                    folder.name, *saved->held_uid);
      return false;
    };
    auto chunks = preview::chunk_uids(diff.missing, kReconcileChunk);
    chunk_save::ChunkSave how{options, false};
    auto run = co_await chunk_save::fetch_ahead_and_save(pool, account_id, folder, session, std::move(chunks),
                                                         "reconcile", how, token, on_saved);
    if (save_failure) co_return std::unexpected(std::move(*save_failure));
    if (!run) co_return std::unexpected(run.error());
    if (failed > 0 && outcome.saved == 0) {
      co_return std::unexpected(SyncError::storage("error.sync.imap_sync_failed: reconcile 저장 전량 실패 " +
                                                   std::to_string(failed) + "건 (folder=" + folder.name + ")"));
    }
  }
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<ReconcileOutcome>, SyncError>> reconcile_folder_window(
    db::pool::PoolHandle pool, std::string account_id, client::ImapSession& session, mail::storage::Folder folder,
    std::uint32_t exists, std::optional<rt::CancellationToken> token, std::optional<std::int64_t> cursor,
    std::optional<std::int64_t> selected_uid_next) {
  auto local = co_await local_uids_before_search(pool, folder);
  if (!local) co_return std::unexpected(local.error());
  if (local->empty()) co_return std::optional<ReconcileOutcome>();
  auto oldest = co_await state::get_sync_oldest_uid(pool, folder.id);
  if (!oldest) co_return std::unexpected(SyncError::storage(oldest.error()));
  const std::int64_t lower = inbox_window_lower_bound(local->front(), oldest->value_or(0), folder.uid_next);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto pending = co_await pending_source_uids_before_search(pool, folder);
  if (!pending) co_return std::unexpected(pending.error());
  // The local UIDs are read again right before the search: a save since the first read must not look stale.
  auto fresh = co_await local_uids_before_search(pool, folder);
  if (!fresh) co_return std::unexpected(fresh.error());
  auto server = co_await client::uid_search_query(session, "UID " + std::to_string(lower) + ":*");
  if (!server) co_return std::unexpected(SyncError::protocol(server.error()));
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  if (server->empty() && exists > 0) {
    logging::warn(kTarget, "[Reconcile INBOX] UID SEARCH 빈 응답인데 EXISTS={} — 이번 라운드 스킵(오삭제 방지) folder={}",
                  exists, folder.name);
    co_return std::optional<ReconcileOutcome>();
  }
  // "UID n:*" always answers the highest UID even below n: it is outside the window, not missing.
  std::erase_if(*server, [lower](std::uint32_t uid) { return static_cast<std::int64_t>(uid) < lower; });
  auto outcome = co_await reconcile_uid_sets(pool, std::move(account_id), session, std::move(folder),
                                             std::move(*fresh), std::move(*server), lower, std::move(*pending),
                                             std::move(token), cursor, selected_uid_next);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::optional<ReconcileOutcome>(std::move(*outcome));
}

}  // namespace brimlet::sync::imap_provider::reconcile

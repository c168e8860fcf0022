#include "sync/gmail_provider/history.h"

#include "gmail/page_guard.h"
#include "gmail/sync_reads.h"
#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/arrivals.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/maintenance.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/save_behind.h"
#include "sync/gmail_provider/reconcile.h"
#include "sync/gmail_provider/sync_state.h"
#include "sync/gmail_provider/window.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kHistoryTarget = "brimlet_desktop_lib::sync::gmail_provider::history";

// The added ids already stored before this pass stored anything; on a failed query all of them, so that a pass
// that cannot tell announces nothing rather than old mail.
asio::awaitable<std::set<std::string>> existing_remote_ids(db::pool::PoolHandle pool, std::string account_id,
                                                           const std::set<std::string>& added) {
  std::set<std::string> existing;
  std::vector<std::string> all(added.begin(), added.end());
  for (std::size_t at = 0; at < all.size(); at += kIdChunk) {
    std::vector<std::string> chunk(all.begin() + static_cast<std::ptrdiff_t>(at),
                                   all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kIdChunk)));
    auto found = co_await mail::storage::gmail::filter_existing_gmail_remote_ids(pool, account_id, std::move(chunk));
    if (!found) {
      logging::warn(kHistoryTarget, "[Gmail] 신착 snapshot 조회 실패 — 이번 라운드 알림 생략 account={}: {}",
                    account_id, found.error());
      co_return added;
    }
    existing.merge(*found);
  }
  co_return existing;
}

// A saved batch: applied ones are noted for the arrivals, failed ones join the failed ids.
void note_history_saves(const std::optional<SavedBatch>& done, std::vector<SavedGmailMeta>& saved_metas,
                        std::vector<std::string>& failed) {
  if (!done) return;
  for (std::size_t i = 0; i < done->outcomes.size(); ++i) {
    const auto& input = done->inputs[i];
    if (!done->outcomes[i]) {
      logging::warn(kHistoryTarget, "[Gmail] history 저장 실패 (스킵) id={}: {}", input.remote_id,
                    done->outcomes[i].error());
      failed.push_back(input.remote_id);
    } else if (*done->outcomes[i] == SaveOutcome::applied) {
      saved_metas.push_back({input.remote_id, input.meta.label_ids, input.meta.internal_date});
    }
  }
}

asio::awaitable<void> settle_history_saves(SaveBehindReads& saver, std::vector<MetaToSave>& pending,
                                           std::vector<SavedGmailMeta>& saved_metas,
                                           std::vector<std::string>& failed) {
  auto handed = co_await saver.hand_over(std::move(pending));
  pending.clear();
  note_history_saves(handed, saved_metas, failed);
  auto last = co_await saver.finish();
  note_history_saves(last, saved_metas, failed);
}

}  // namespace

HistoryChanges classify_history(const std::vector<gmail::GmailHistoryRecord>& records) {
  HistoryChanges changes;
  for (const auto& record : records) {
    for (const auto& id : record.messages_deleted) changes.deleted.insert(id);
    for (const auto& id : record.messages_added) {
      changes.refresh.insert(id);
      changes.added.insert(id);
    }
    for (const auto& id : record.labels_added) changes.refresh.insert(id);
    for (const auto& id : record.labels_removed) changes.refresh.insert(id);
  }
  for (const auto& id : changes.deleted) {
    changes.refresh.erase(id);
    changes.added.erase(id);
  }
  return changes;
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> incremental_history_sync(GmailApiSyncProvider& provider,
                                                                                  const gmail::GmailClient& client,
                                                                                  std::string account_id,
                                                                                  std::string start_history_id,
                                                                                  const LabelMap& labels,
                                                                                  rt::CancellationToken token) {
  std::optional<std::string> latest;
  std::vector<gmail::GmailHistoryRecord> records;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("history.list");
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto page = co_await gmail::list_history(client, start_history_id, page_token);
    if (!page) {
      if (page.error().kind() == gmail::GmailError::Kind::not_found) {
        logging::warn(kHistoryTarget, "[Gmail] history 커서 만료(404) → reconcile 폴백 (account={})", account_id);
        auto reconciled = co_await reconcile_full(provider, client, account_id, labels, token);
        co_return reconciled;
      }
      co_return std::unexpected(page.error().to_sync_error());
    }
    if (page->history_id) latest = std::move(page->history_id);
    for (auto& record : page->history) records.push_back(std::move(record));
    page_token = std::move(page->next_page_token);
    if (!page_token) break;
    auto followed = pages.follow(*page_token);
    if (!followed) co_return std::unexpected(followed.error().to_sync_error());
  }
  const HistoryChanges changes = classify_history(records);
  records.clear();
  const std::uint64_t count = changes.count();
  logging::info(kHistoryTarget, "[Gmail] history 변경: 삭제 {}, 갱신 {} (account={})", changes.deleted.size(),
                changes.refresh.size(), account_id);
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());

  std::vector<std::string> failed;
  auto refused = co_await mail::storage::gmail::delete_gmail_messages(
      provider.pool(), account_id, std::vector<std::string>(changes.deleted.begin(), changes.deleted.end()));
  for (auto& [id, why] : refused) {
    logging::warn(kHistoryTarget, "[Gmail] 삭제 실패 (스킵) id={}: {}", id, why);
    failed.push_back(std::move(id));
  }
  const std::set<std::string> pre_existing = co_await existing_remote_ids(provider.pool(), account_id, changes.added);

  std::vector<SavedGmailMeta> saved_metas;
  std::vector<MetadataStream::Pair> pairs;
  for (const auto& id : changes.refresh) pairs.emplace_back(id, std::nullopt);
  MetadataStream stream(client, std::move(pairs));
  SaveBehindReads saver(provider, account_id, labels);
  std::vector<MetaToSave> pending;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (token.is_cancelled()) {
      co_await settle_history_saves(saver, pending, saved_metas, failed);
      co_return std::unexpected(SyncError::account_stopped());
    }
    if (item->outcome) {
      pending.push_back(MetaToSave{item->id, std::move(*item->outcome)});
      auto done = co_await saver.offer(pending);
      note_history_saves(done, saved_metas, failed);
      continue;
    }
    const auto& error = item->outcome.error();
    switch (error.kind()) {
      case gmail::GmailError::Kind::not_found: {
        auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, item->id);
        if (!deleted) {
          logging::warn(kHistoryTarget, "[Gmail] history 삭제 실패 (스킵) id={}: {}", item->id, deleted.error());
          failed.push_back(item->id);
        }
        break;
      }
      case gmail::GmailError::Kind::auth:
        co_await settle_history_saves(saver, pending, saved_metas, failed);
        co_return std::unexpected(SyncError::auth(error.message()));
      case gmail::GmailError::Kind::cancelled:
        co_await settle_history_saves(saver, pending, saved_metas, failed);
        co_return std::unexpected(SyncError::account_stopped());
      default:
        logging::warn(kHistoryTarget, "[Gmail] history metadata 실패 (스킵) id={}: {}", item->id, error.display());
        failed.push_back(item->id);
    }
  }
  co_await settle_history_saves(saver, pending, saved_metas, failed);

  if (!latest) {
    auto recorded = co_await record_failures(provider.pool(), account_id, std::move(failed));
    if (!recorded)
      logging::warn(kHistoryTarget, "[Gmail] 실패 카운터 저장 실패 (커서 유지라 다음 run 이 재기록) account={}: {}",
                    account_id, recorded.error().text());
    logging::warn(kHistoryTarget, "[Gmail] history 응답에 historyId 누락 — 커서 유지(다음 sync 재시도) (account={})",
                  account_id);
    co_return count;
  }
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto committed = co_await settle_and_commit_cursor(provider.pool(), account_id, *latest, failed);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto candidates = arrival_candidates(saved_metas, changes.added, pre_existing);
  co_await publish_history_arrivals(provider, account_id, labels, std::move(candidates), token);
  auto maintained = co_await post_commit_maintenance(provider, client, account_id, labels, std::move(failed), token);
  if (!maintained) co_return std::unexpected(std::move(maintained.error()));
  co_return count;
}

}  // namespace brimlet::sync::gmail_provider

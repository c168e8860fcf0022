#include "sync/gmail_provider/window.h"

#include "db/sqlite.h"
#include "gmail/page_guard.h"
#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/maintenance.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/save_behind.h"
#include "sync/gmail_provider/sync_state.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kWindowTarget = "brimlet_desktop_lib::sync::gmail_provider::window";

asio::awaitable<std::expected<bool, std::string>> has_gmail_messages(db::pool::PoolHandle pool,
                                                                     std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto found = db::query_bool(conn->get(),
                              "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id = ? AND remote_id IS NOT NULL)",
                              account_id);
  if (!found) co_return std::unexpected(found.error().text());
  co_return *found;
}

// A saved batch's failures join the failed ids.
void note_window_saves(const std::optional<SavedBatch>& done, std::vector<std::string>& failed) {
  if (!done) return;
  for (std::size_t i = 0; i < done->outcomes.size(); ++i) {
    if (done->outcomes[i]) continue;
    logging::warn(kWindowTarget, "[Gmail] 메시지 저장 실패 (스킵) id={}: {}", done->inputs[i].remote_id,
                  done->outcomes[i].error());
    failed.push_back(done->inputs[i].remote_id);
  }
}

// The reads not handed over yet saved too, and every save waited for.
asio::awaitable<void> settle_window_saves(SaveBehindReads& saver, std::vector<MetaToSave>& pending,
                                          std::vector<std::string>& failed) {
  auto handed = co_await saver.hand_over(std::move(pending));
  pending.clear();
  note_window_saves(handed, failed);
  auto last = co_await saver.finish();
  note_window_saves(last, failed);
}

}  // namespace

asio::awaitable<std::expected<StartDecision, SyncError>> sync_start(GmailApiSyncProvider& provider,
                                                                    const gmail::GmailClient& client,
                                                                    std::string account_id) {
  auto cursor = co_await read_text_value(provider.pool(), account_id, kHistoryIdKey);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  if (*cursor) {
    auto removed = co_await remove_value(provider.pool(), account_id, kInitialSnapshotKey);
    if (!removed)
      logging::warn(kWindowTarget, "[Gmail] 남은 초기 sync 기준점 정리 실패 (커서 우선이라 무해) account={}: {}",
                    account_id, removed.error().text());
    co_return StartDecision{StartDecision::Kind::cursor, std::move(**cursor)};
  }
  auto snapshot = co_await read_text_value(provider.pool(), account_id, kInitialSnapshotKey);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (*snapshot) {
    logging::info(kWindowTarget, "[Gmail] 초기 sync 재개 — 첫 기준점 historyId={} account={}", **snapshot, account_id);
    co_return StartDecision{StartDecision::Kind::initial_snapshot, std::move(**snapshot)};
  }
  auto stored = co_await has_gmail_messages(provider.pool(), account_id);
  if (!stored) co_return std::unexpected(SyncError::storage(stored.error()));
  if (*stored) co_return StartDecision{StartDecision::Kind::no_baseline, {}};
  auto profile = co_await client.get_profile();
  if (!profile) co_return std::unexpected(profile.error().to_sync_error());
  auto written = co_await write_text_value(provider.pool(), account_id, kInitialSnapshotKey, profile->history_id);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return StartDecision{StartDecision::Kind::initial_snapshot, std::move(profile->history_id)};
}

asio::awaitable<std::expected<WindowResult, SyncError>> sync_window(GmailApiSyncProvider& provider,
                                                                    const gmail::GmailClient& client,
                                                                    std::string account_id, const LabelMap& labels,
                                                                    rt::CancellationToken token, bool skip_stored) {
  const std::string query = "newer_than:" + std::to_string(kWindowDays) + "d";
  std::vector<gmail::GmailMessageRef> refs;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("messages.list");
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto page = co_await client.list_messages(kWindowPageSize, page_token, query);
    if (!page) co_return std::unexpected(page.error().to_sync_error());
    for (auto& ref : page->messages) refs.push_back(std::move(ref));
    page_token = std::move(page->next_page_token);
    if (!page_token) break;
    auto followed = pages.follow(*page_token);
    if (!followed) co_return std::unexpected(followed.error().to_sync_error());
  }
  WindowResult result;
  for (const auto& ref : refs) result.listed.insert(ref.id);
  const std::size_t listed_count = refs.size();

  if (skip_stored) {
    std::set<std::string> stored;
    for (std::size_t at = 0; at < refs.size(); at += kIdChunk) {
      std::vector<std::string> chunk;
      for (std::size_t i = at; i < std::min(refs.size(), at + kIdChunk); ++i) chunk.push_back(refs[i].id);
      auto found = co_await mail::storage::gmail::filter_existing_gmail_remote_ids(provider.pool(), account_id,
                                                                                   std::move(chunk));
      if (!found) co_return std::unexpected(SyncError::storage(found.error()));
      stored.merge(*found);
    }
    std::erase_if(refs, [&](const gmail::GmailMessageRef& ref) { return stored.contains(ref.id); });
  }
  logging::info(kWindowTarget, "[Gmail] sync 윈도우 대상 {} 건 중 {} 건 fetch (account={})", listed_count,
                refs.size(), account_id);

  std::vector<MetadataStream::Pair> pairs;
  pairs.reserve(refs.size());
  for (auto& ref : refs) pairs.emplace_back(std::move(ref.id), std::move(ref.thread_id));
  refs.clear();
  MetadataStream stream(client, std::move(pairs));
  SaveBehindReads saver(provider, account_id, labels);
  std::vector<MetaToSave> pending;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (token.is_cancelled()) {
      // What was read is kept: a resumed window then reads only the rest.
      co_await settle_window_saves(saver, pending, result.failed);
      co_return std::unexpected(SyncError::account_stopped());
    }
    if (item->outcome) {
      gmail::GmailMessageMeta meta = std::move(*item->outcome);
      if (meta.thread_id.empty() && item->companion) meta.thread_id = *item->companion;
      pending.push_back(MetaToSave{item->id, std::move(meta)});
      auto done = co_await saver.offer(pending);
      note_window_saves(done, result.failed);
      continue;
    }
    const auto& error = item->outcome.error();
    switch (error.kind()) {
      case gmail::GmailError::Kind::not_found:
        result.listed.erase(item->id);
        logging::debug(kWindowTarget, "[Gmail] metadata 404 (list 이후 삭제, benign skip) id={}", item->id);
        break;
      case gmail::GmailError::Kind::auth:
        co_await settle_window_saves(saver, pending, result.failed);
        co_return std::unexpected(SyncError::auth(error.message()));
      case gmail::GmailError::Kind::cancelled:
        co_await settle_window_saves(saver, pending, result.failed);
        co_return std::unexpected(SyncError::account_stopped());
      default:
        logging::warn(kWindowTarget, "[Gmail] metadata fetch 실패 (스킵) id={}: {}", item->id, error.display());
        result.failed.push_back(item->id);
    }
  }
  co_await settle_window_saves(saver, pending, result.failed);
  co_return result;
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> initial_full_sync(GmailApiSyncProvider& provider,
                                                                           const gmail::GmailClient& client,
                                                                           std::string account_id,
                                                                           const LabelMap& labels,
                                                                           std::string snapshot,
                                                                           rt::CancellationToken token) {
  auto window = co_await sync_window(provider, client, account_id, labels, token, true);
  if (!window) co_return std::unexpected(std::move(window.error()));
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto committed = co_await settle_and_commit_cursor(provider.pool(), account_id, snapshot, window->failed);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto removed = co_await remove_value(provider.pool(), account_id, kInitialSnapshotKey);
  if (!removed)
    logging::warn(kWindowTarget, "[Gmail] 초기 sync 기준점 정리 실패 (커서 우선이라 무해) account={}: {}", account_id,
                  removed.error().text());
  auto maintained = co_await post_commit_maintenance(provider, client, account_id, labels, window->failed, token);
  if (!maintained) co_return std::unexpected(std::move(maintained.error()));
  co_return static_cast<std::uint64_t>(window->listed.size());
}

}  // namespace brimlet::sync::gmail_provider

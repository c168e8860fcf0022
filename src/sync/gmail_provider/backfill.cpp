/*
 * Walks an account's older mail backwards, one listed page per call. A call takes the mail lock if
 * it is free, loads the stored cursor, lists a page, fetches and saves the metadata of each
 * message, then stores the failed ids and the next cursor. Ids in the failure ledger are retried
 * at the end of each completed round, and they keep the walk open after the last page: the folder
 * is marked fully fetched only when no page token and no ledger entry remain. The round runs
 * inside with_auth_retry, so it reads all its state from storage again whenever it is started.
 */
#include "sync/gmail_provider/backfill.h"

#include <nlohmann/json.hpp>

#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/sync_state.h"
#include "platform/change_events.h"
#include "settings/repo.h"
#include "sync/backfill_registry.h"
#include "sync/gmail_provider/cursors.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/ledger_retry.h"
#include "sync/gmail_provider/meta_record.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/sync_state.h"
#include "sync/locks.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kBackfillTarget = "brimlet_desktop_lib::sync::gmail_provider::backfill";

// Rounds towards the past also before 1970: half a second before the epoch gives -1, where plain
// truncation would give 0.
std::int64_t epoch_seconds(const config::rfc3339::Instant& instant) {
  return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

// The stored position, or the first one (90 days back) when there is none or it does not decode; a boundary that
// is no RFC 3339 time is replaced by the first one's.
asio::awaitable<std::expected<BackfillCursor, SyncError>> load_backfill_cursor(db::pool::PoolHandle pool,
                                                                               std::string account_id) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get("account:" + account_id, std::string(kOlderBackfillKey));
  // A failed read is an error and not a missing cursor; falling back to the first position here
  // would start the walk over after a passing storage problem.
  if (!value) co_return std::unexpected(settings_sync_error(value.error()));
  const std::string initial = initial_backfill_boundary(std::chrono::system_clock::now());
  BackfillCursor cursor{initial, std::nullopt, false};
  if (*value) {
    auto stored = backfill_cursor_from_json(**value);
    if (stored) cursor = std::move(*stored);
  }
  // Only the boundary is replaced; a decoded page token and `done` stay. From here on the boundary
  // is known to parse, which before_query relies on.
  if (!config::rfc3339::parse(cursor.boundary)) cursor.boundary = initial;
  co_return cursor;
}

asio::awaitable<std::expected<void, SyncError>> save_backfill_cursor(db::pool::PoolHandle pool, std::string account_id,
                                                                     BackfillCursor cursor) {
  settings::SettingsRepo repo(std::move(pool));
  // The stored text keeps the member order readers expect; nlohmann's object would sort them.
  auto parsed = nlohmann::json::parse(backfill_cursor_text(cursor));
  auto written = co_await repo.set_internal("account:" + account_id, std::string(kOlderBackfillKey), std::move(parsed));
  // The error must reach the round, or it would report progress that the next call cannot find.
  if (!written) co_return std::unexpected(settings_sync_error(written.error()));
  co_return std::expected<void, SyncError>{};
}

// Maps each folder's full path to its row id, the form in which save_meta and the ledger retry
// take the account's labels.
asio::awaitable<std::expected<LabelMap, SyncError>> account_label_map(db::pool::PoolHandle pool,
                                                                      std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT full_path, id FROM folders WHERE account_id = ?");
  if (!stmt) co_return std::unexpected(SyncError::storage(stmt.error().text()));
  stmt->bind_all(account_id);
  LabelMap map;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(SyncError::storage(row.error().text()));
    if (!*row) break;
    map.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  co_return map;
}

// Gives a restart point only, so a database error counts as no date and the caller falls back to
// the cursor's boundary. Drafts and rows without a remote id are left out, because the restart
// point must come from mail the server listed.
asio::awaitable<std::optional<std::string>> oldest_local_date(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto oldest = db::query_texts(conn->get(),
                                "SELECT MIN(internal_date) FROM messages WHERE account_id = ? AND remote_id IS NOT NULL "
                                "AND internal_date IS NOT NULL AND sync_status != 'draft'",
                                account_id);
  // MIN over no matching rows still yields one row holding NULL, so an empty text is checked as
  // well as an empty list.
  if (!oldest || oldest->empty() || oldest->front().empty()) co_return std::nullopt;
  co_return oldest->front();
}

// The boundary must parse, since the result is dereferenced unchecked. A boundary of
// 2024-01-01T00:00:00.75Z gives "before:1704067200": the fraction is dropped.
std::string before_query(const std::string& boundary) {
  return "before:" + std::to_string(epoch_seconds(*config::rfc3339::parse(boundary)));
}

asio::awaitable<std::expected<FetchOlderResult, SyncError>> backfill_round(GmailApiSyncProvider& provider,
                                                                           const gmail::GmailClient& client,
                                                                           const std::string& account_id,
                                                                           const std::string& folder_id) {
  const rt::CancellationToken token = provider.cancel_token(account_id);
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto loaded = co_await load_backfill_cursor(provider.pool(), account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  BackfillCursor cursor = std::move(*loaded);
  std::string query = before_query(cursor.boundary);
  auto labels = co_await account_label_map(provider.pool(), account_id);
  if (!labels) co_return std::unexpected(std::move(labels.error()));

  // The page walk has ended and only the ledger can hold work. Each call retries it and answers
  // `has_more` until it is empty; nothing is listed any more. The empty set means that no id is
  // left out of the retry.
  if (cursor.done) {
    std::set<std::string> none;
    auto retried = co_await retry_pending_failures(provider, client, account_id, std::move(none), *labels);
    if (!retried) co_return std::unexpected(std::move(retried.error()));
    auto ledger = co_await load_pending_failures_strict(provider.pool(), account_id);
    if (!ledger) co_return std::unexpected(std::move(ledger.error()));
    if (!ledger->empty()) co_return FetchOlderResult{.fetched = 0, .has_more = true};
    auto marked = co_await mail::storage::sync_state::mark_fully_fetched(provider.pool(), folder_id);
    if (!marked) co_return std::unexpected(SyncError::storage(marked.error()));
    co_return FetchOlderResult{.fetched = 0, .has_more = false};
  }

  auto page = co_await client.list_messages(kBackfillPageSize, cursor.page_token, query);
  if (!page) {
    // A 400 is read as a refused page token only when a token was sent; without one the request
    // itself was refused, and a restart would fail the same way.
    const bool stale_token = page.error().kind() == gmail::GmailError::Kind::http && page.error().status() == 400 &&
                             cursor.page_token.has_value();
    if (!stale_token) co_return std::unexpected(page.error().to_sync_error());
    const auto oldest = co_await oldest_local_date(provider.pool(), account_id);
    std::string recovery = cursor.boundary;
    // Restarting at the oldest stored message skips the pages already walked: with a boundary of 1
    // March and local mail back to 10 February, the search resumes before 10 February. The old
    // boundary serves when there is no usable local date.
    if (oldest && config::rfc3339::parse(*oldest)) recovery = *oldest;
    const std::string retry_query = before_query(recovery);
    logging::warn(kBackfillTarget,
                  "[Gmail] backfill page token 무효 감지 — 복구 지점에서 1회 재시도 recovery={} local_oldest={} "
                  "account={} q={}: {}",
                  recovery, oldest.value_or("-"), account_id, retry_query, page.error().display());
    // The cursor is replaced along with the query, so that the next position is computed from the
    // recovery boundary and the check for a repeated token does not compare with the refused one.
    cursor = BackfillCursor{recovery, std::nullopt, false};
    query = retry_query;
    page = co_await client.list_messages(kBackfillPageSize, std::nullopt, query);
    if (!page) co_return std::unexpected(page.error().to_sync_error());
  }

  // One page per call, the next token kept in the cursor: a page that names its own token as the next one would
  // hand every later call the same page.
  if (page->next_page_token && page->next_page_token == cursor.page_token) {
    co_return std::unexpected(
        gmail::GmailError::of(gmail::GmailError::Kind::parse, "messages.list: page token repeated").to_sync_error());
  }
  std::vector<MetadataStream::Pair> pairs;
  // The listing's thread id travels with each message id as its companion, to stand in when the
  // metadata has none.
  for (auto& ref : page->messages) pairs.emplace_back(std::move(ref.id), std::move(ref.thread_id));
  MetadataStream stream(client, std::move(pairs));
  std::vector<std::string> failed;
  std::int64_t saved_count = 0;
  std::optional<std::string> oldest_seen;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    // Leaving here stores no cursor, so the next call lists the same page again and nothing on it
    // is lost.
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    if (!item->outcome) {
      const auto& error = item->outcome.error();
      // The message was deleted between the listing and the fetch. It does not go into the ledger,
      // where it could never succeed and would keep `has_more` true.
      if (error.kind() == gmail::GmailError::Kind::not_found) {
        logging::debug(kBackfillTarget, "[Gmail] backfill metadata 404 (benign skip) id={}", item->id);
      } else if (error.kind() == gmail::GmailError::Kind::auth) {
        // An auth error ends the whole round instead of counting against this message, so that
        // with_auth_retry gets to see it.
        co_return std::unexpected(SyncError::auth(error.message()));
      } else if (error.kind() == gmail::GmailError::Kind::cancelled) {
        co_return std::unexpected(SyncError::account_stopped());
      } else {
        logging::warn(kBackfillTarget, "[Gmail] backfill metadata fetch 실패 (스킵) id={}: {}", item->id,
                      error.display());
        failed.push_back(item->id);
      }
      continue;
    }
    std::optional<std::string> date;
    // Read before the metadata is moved out of the outcome below.
    if (item->outcome->internal_date) date = internal_date_to_rfc3339(*item->outcome->internal_date);
    gmail::GmailMessageMeta meta = std::move(*item->outcome);
    if (meta.thread_id.empty() && item->companion) meta.thread_id = *item->companion;
    auto saved = co_await save_meta(provider, account_id, item->id, std::move(meta), *labels);
    if (!saved) {
      logging::warn(kBackfillTarget, "[Gmail] backfill 저장 실패 (스킵) id={}: {}", item->id, saved.error());
      failed.push_back(item->id);
      continue;
    }
    // A save that succeeds with another outcome is no failure, but it is not counted as fetched
    // either; its date still takes part in `oldest_seen`.
    if (*saved == SaveOutcome::applied) ++saved_count;
    // Compared as times and not as text, since RFC 3339 texts can differ in offset or fraction
    // length.
    if (date && (!oldest_seen || config::rfc3339::compare(*date, *oldest_seen) < 0)) oldest_seen = date;
  }

  const BackfillCursor next = next_backfill_cursor(cursor.boundary, oldest_seen, page->next_page_token);
  const std::size_t failed_count = failed.size();
  // The failures are recorded before the cursor moves on. In the other order, an error between the
  // two writes would leave the failed ids behind a cursor that never returns to their page.
  auto recorded = co_await record_failures(provider.pool(), account_id, failed);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto stored = co_await save_backfill_cursor(provider.pool(), account_id, next);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The ids that failed a moment ago are left out of this retry and wait for a later call; only
  // older entries are tried now.
  std::set<std::string> leave_out(failed.begin(), failed.end());
  auto retried = co_await retry_pending_failures(provider, client, account_id, std::move(leave_out), *labels);
  if (!retried) co_return std::unexpected(std::move(retried.error()));
  auto ledger = co_await load_pending_failures_strict(provider.pool(), account_id);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  // Read after the retry, so entries it settled no longer count. On the last page with one id left
  // in the ledger this is true, the folder stays unmarked, and the next call takes the `done`
  // branch.
  const bool has_more = page->next_page_token.has_value() || !ledger->empty();
  if (failed_count > 0)
    logging::warn(kBackfillTarget, "[Gmail] backfill 일부 저장 실패 — pending 기록, 커서는 진행 account={} 실패 {}건",
                  account_id, failed_count);
  if (!has_more) {
    auto marked = co_await mail::storage::sync_state::mark_fully_fetched(provider.pool(), folder_id);
    if (!marked) co_return std::unexpected(SyncError::storage(marked.error()));
  }
  // The messages are stored by now, so a failed count refresh is only logged. The mail event goes
  // out after a successful refresh, so that a listener reads the new counts.
  if (saved_count > 0) {
    auto counted = co_await refresh_folder_counts(provider, account_id);
    if (!counted) {
      logging::warn(kBackfillTarget, "[Gmail] backfill 후 폴더 배지 갱신 실패 account={}: {}", account_id,
                    counted.error());
    } else if (provider.app()) {
      platform::emit_scoped_on_handle_with(*provider.app(), "mail", account_id, nlohmann::ordered_json::object());
    }
  }
  logging::info(kBackfillTarget, "[Gmail] backfill {} → 저장 {}건, page_token={}, boundary={}, has_more={} account={}",
                query, saved_count, next.page_token.value_or("-"), next.boundary, has_more, account_id);
  co_return FetchOlderResult{.fetched = static_cast<std::uint64_t>(saved_count), .has_more = has_more};
}

}  // namespace

asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_messages_with_cancel(
    GmailApiSyncProvider& provider, std::string account_id, std::string folder_id) {
  const rt::CancellationToken token = provider.cancel_token(account_id);
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto lock = locks::domain_sync_lock(account_id, "mail");
  // `held` must live until the coroutine returns, as it keeps regular passes out for the whole
  // round. A busy lock gives `has_more` true, which tells the caller to come back and not that the
  // mail has ended.
  auto held = lock->try_lock();
  if (!held) {
    logging::debug(kBackfillTarget, "[Gmail] 정규 sync 진행 중 — backfill 건너뜀 account={}", account_id);
    co_return FetchOlderResult{.fetched = 0,
                               .has_more = true,
                               .sync_in_progress = true,
                               .backfill_in_progress = metadata_backfill::is_working_on(account_id, folder_id)};
  }
  // Checked again because the account may have been stopped while the lock was being taken.
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  // An Operation returns no value, so the round leaves its result here; the lambda shares
  // ownership of the slot.
  auto result = std::make_shared<std::optional<FetchOlderResult>>();
  GmailApiSyncProvider::Operation round = [&provider, account_id, folder_id,
                                           result](gmail::GmailClient client) -> asio::awaitable<
                                                                                   std::expected<void, SyncError>> {
    // with_auth_retry may run the operation more than once, and a result from an earlier run must
    // not survive into the next.
    result->reset();
    auto done = co_await backfill_round(provider, client, account_id, folder_id);
    if (!done) co_return std::unexpected(std::move(done.error()));
    result->emplace(*done);
    co_return std::expected<void, SyncError>{};
  };
  auto done = co_await provider.with_auth_retry(account_id, std::move(round));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Success implies that the last run filled the slot, so the inner optional holds a value.
  co_return **result;
}

}  // namespace brimlet::sync::gmail_provider

/*
 * Runs two follow-up jobs for an account: the retry of the failure ledger, then one batch of a
 * walk over stored messages from newer to older, each read again from Gmail and saved or deleted.
 * The walk's position is a cursor in storage that moves only after a batch is finished and its
 * failures are in the ledger, so an interrupted batch is repeated. A temporary error stops the
 * batch, and a stored stall record counts how many passes in a row stopped at the same id.
 * Authentication and cancellation errors reach the caller; other errors of the walk are logged and
 * count as zero rows.
 */
#include "sync/gmail_provider/maintenance.h"

#include <nlohmann/json.hpp>

#include <set>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "settings/repo.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/ledger_retry.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/sync_state.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kRecheckTarget = "brimlet_desktop_lib::sync::gmail_provider::older_recheck";

using RecheckRows = std::vector<std::pair<std::string, std::string>>;  // (remote_id, internal_date)

// Asks about the whole account, not single messages: one queued operation is enough for true.
asio::awaitable<std::expected<bool, SyncError>> account_has_pending_ops(db::pool::PoolHandle pool,
                                                                        std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto found = db::query_bool(conn->get(), "SELECT EXISTS (SELECT 1 FROM mail_pending_ops WHERE account_id = ?)",
                              account_id);
  if (!found) co_return std::unexpected(SyncError::storage(found.error().text()));
  co_return *found;
}

// Takes the next rows strictly older than the cursor, newest first. The id breaks ties between
// equal dates: after a cursor of (100, m5), the rows (100, m4) and (99, m9) qualify, but (100, m5)
// does not. Comparing the date alone would skip or repeat messages that share one. The ORDER BY
// must use the same two columns for the batches to join up.
asio::awaitable<std::expected<RecheckRows, SyncError>> recheck_rows(db::pool::PoolHandle pool, std::string account_id,
                                                                    OlderRecheckCursor cursor) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto stmt = conn->get().prepare(
      "SELECT remote_id, internal_date FROM messages WHERE account_id = ? AND remote_id IS NOT NULL AND "
      "internal_date IS NOT NULL AND sync_status != 'draft' AND (internal_date, remote_id) < (?, ?) ORDER BY "
      "internal_date DESC, remote_id DESC LIMIT ?");
  if (!stmt) co_return std::unexpected(SyncError::storage(stmt.error().text()));
  stmt->bind_all(account_id, cursor.before, cursor.before_id, static_cast<std::int64_t>(kOlderRecheckBatch));
  RecheckRows rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(SyncError::storage(row.error().text()));
    if (!*row) break;
    rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  co_return rows;
}

// The message at which the last pass stopped, and how many passes in a row have stopped there.
struct RecheckStall {
  std::string id;
  std::int64_t passes = 0;
};

// A failed read, a missing setting or a value of the wrong shape all give no stall. The worst
// effect is that counting starts again at 1, so this is no reason to fail the batch.
asio::awaitable<std::optional<RecheckStall>> load_stall(db::pool::PoolHandle pool, std::string account_id) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get("account:" + account_id, std::string(kOlderRecheckStallKey));
  if (!value || !*value || !(*value)->is_object()) co_return std::nullopt;
  const auto& object = **value;
  auto id = object.find("id");
  auto passes = object.find("passes");
  if (id == object.end() || !id->is_string() || passes == object.end() || !passes->is_number_integer())
    co_return std::nullopt;
  co_return RecheckStall{id->get<std::string>(), passes->get<std::int64_t>()};
}

nlohmann::json stall_value(const std::optional<RecheckStall>& stall) {
  // No stall is written as JSON null, which load_stall reads back as no stall because it is not an
  // object.
  if (!stall) return nlohmann::json();
  nlohmann::json value = nlohmann::json::object();
  value["id"] = stall->id;
  value["passes"] = stall->passes;
  return value;
}

asio::awaitable<std::expected<void, SyncError>> save_stall(db::pool::PoolHandle pool, std::string account_id,
                                                           std::optional<RecheckStall> stall) {
  settings::SettingsRepo repo(std::move(pool));
  nlohmann::json value = stall_value(stall);
  auto written = co_await repo.set_internal("account:" + account_id, std::string(kOlderRecheckStallKey),
                                            std::move(value));
  if (!written) co_return std::unexpected(settings_sync_error(written.error()));
  co_return std::expected<void, SyncError>{};
}

// Tells errors that may pass by themselves from those tied to the message. A status of 503 is
// temporary and stops the walk; a 400 is not, so the id goes to the ledger and the walk continues.
bool transient_kind(const gmail::GmailError& error) {
  using Kind = gmail::GmailError::Kind;
  switch (error.kind()) {
    case Kind::http:
      return error.status() >= 500 && error.status() <= 599;
    case Kind::transport:
    case Kind::local:
    case Kind::rate_limited:
      return true;
    default:
      return false;
  }
}

// Results of one batch; the counters serve the closing log line, while the failed ids are written
// to the ledger.
struct BatchTally {
  std::size_t reapplied = 0, held = 0, deleted = 0;
  std::vector<std::string> failed;
};

// Returns the number of rows in a finished batch, whatever became of each, and 0 when there was no
// cursor, when the batch was put off or when a temporary error stopped it. The parameters are
// references, so the caller has to await it while they are still alive.
asio::awaitable<std::expected<std::uint64_t, SyncError>> run_recheck_batch(GmailApiSyncProvider& provider,
                                                                           const gmail::GmailClient& client,
                                                                           const std::string& account_id,
                                                                           const LabelMap& labels,
                                                                           const rt::CancellationToken& token) {
  auto cursor = co_await load_older_recheck(provider.pool(), account_id);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  if (!*cursor) co_return 0;
  auto pending = co_await account_has_pending_ops(provider.pool(), account_id);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // The cursor is left alone, so the same batch comes up again once the queue is empty.
  if (*pending) {
    logging::info(kRecheckTarget, "[Gmail] 과거 영역 재확인 보류 — 미반영 op 가 남아 있다 (account={})", account_id);
    co_return 0;
  }
  auto rows = co_await recheck_rows(provider.pool(), account_id, **cursor);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Worked out from the rows now but stored only at the end; each early return before that keeps
  // the old position.
  const std::optional<OlderRecheckCursor> next = next_older_recheck_cursor(*rows);
  const std::optional<RecheckStall> stall = co_await load_stall(provider.pool(), account_id);

  std::vector<MetadataStream::Pair> pairs;
  for (const auto& row : *rows) pairs.emplace_back(row.first, std::nullopt);
  MetadataStream stream(client, std::move(pairs));
  BatchTally tally;
  bool stall_settled = false;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    // Checked before the item is used, so nothing more is written for an account that has been
    // stopped.
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    if (item->outcome) {
      auto saved = co_await save_meta(provider, account_id, item->id, std::move(*item->outcome), labels);
      if (!saved) {
        logging::warn(kRecheckTarget, "[Gmail] 과거 영역 재확인 저장 실패 id={}: {}", item->id, saved.error());
        tally.failed.push_back(item->id);
      } else if (*saved == SaveOutcome::applied) {
        ++tally.reapplied;
      } else {
        // A held message doesn't stop the walk and isn't a failure; it is only counted.
        ++tally.held;
      }
      continue;
    }
    const auto& error = item->outcome.error();
    using Kind = gmail::GmailError::Kind;
    if (error.kind() == Kind::not_found) {
      // Gone from the server, so the local copy goes too; a deletion that fails is left to the
      // ledger.
      auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, item->id);
      if (deleted) {
        ++tally.deleted;
      } else {
        logging::warn(kRecheckTarget, "[Gmail] 과거 영역 재확인 삭제 실패 id={}: {}", item->id, deleted.error());
        tally.failed.push_back(item->id);
      }
      continue;
    }
    // These two say nothing about the single message, so they end the batch without counting a
    // failure against the id.
    if (error.kind() == Kind::auth) co_return std::unexpected(SyncError::auth(error.message()));
    if (error.kind() == Kind::cancelled) co_return std::unexpected(error.to_sync_error());
    if (transient_kind(error)) {
      logging::debug(kRecheckTarget, "[Gmail] 과거 영역 재확인 일시 오류 id={}: {}", item->id, error.display());
      // With a stored stall of id a and 2 passes, another stop at a gives 3, while a stop at b
      // gives 1, since only an unbroken series at the same id counts.
      const std::int64_t passes = (stall && stall->id == item->id ? stall->passes : 0) + 1;
      if (passes >= kRecheckStallPasses) {
        // The same id stopped the walk in every recent pass: the ledger retries it, the walk goes on.
        logging::warn(kRecheckTarget, "[Gmail] 과거 영역 재확인 {}회 연속 정지 → 실패 기록 후 진행 id={}", passes,
                      item->id);
        tally.failed.push_back(item->id);
        stall_settled = true;
        continue;
      }
      logging::info(kRecheckTarget, "[Gmail] 과거 영역 재확인 일시 오류 — 이 batch 는 다음 sync 에 다시 (account={})",
                    account_id);
      // The failures met before the stop are recorded now, but the cursor is not saved, so the
      // next pass reads the same rows again.
      auto recorded = co_await record_failures(provider.pool(), account_id, tally.failed);
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      std::optional<RecheckStall> stalled = RecheckStall{item->id, passes};
      auto noted = co_await save_stall(provider.pool(), account_id, std::move(stalled));
      if (!noted) co_return std::unexpected(std::move(noted.error()));
      co_return 0;
    }
    logging::warn(kRecheckTarget, "[Gmail] 과거 영역 재확인 실패 id={}: {}", item->id, error.display());
    tally.failed.push_back(item->id);
  }
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  // Taken before the vector is moved into record_failures, since the log line below still needs
  // the number.
  const std::size_t failed_count = tally.failed.size();
  // Must come before the cursor is saved. If the ledger can't be written, the batch is repeated;
  // in the opposite order the walk would already be past the failed messages with no record of
  // them.
  auto recorded = co_await record_failures(provider.pool(), account_id, std::move(tally.failed));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto saved = co_await save_older_recheck(provider.pool(), account_id, next);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The batch got through, so an old stall no longer applies. Clearing it lets a later stop at the
  // same id start from 1; without a stall there is nothing to write.
  if (stall || stall_settled) {
    std::optional<RecheckStall> none;
    auto cleared = co_await save_stall(provider.pool(), account_id, std::move(none));
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }
  logging::info(kRecheckTarget, "[Gmail] 과거 영역 재확인 account={} batch {} 건 (재적용 {} / op 보류 {} / 삭제 {} / 실패 {}){}",
                account_id, rows->size(), tally.reapplied, tally.held, tally.deleted, failed_count,
                next ? "" : " — 완료");
  co_return static_cast<std::uint64_t>(rows->size());
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, SyncError>> recheck_older_batch(GmailApiSyncProvider& provider,
                                                                             const gmail::GmailClient& client,
                                                                             std::string account_id,
                                                                             const LabelMap& labels,
                                                                             rt::CancellationToken token) {
  auto batch = co_await run_recheck_batch(provider, client, account_id, labels, token);
  if (batch) co_return batch;
  const auto kind = batch.error().kind;
  // These concern the whole account and must end the run. Anything else, such as a storage error,
  // is only logged, because the unmoved cursor lets a later run repeat the batch.
  if (kind == provider::SyncErrorKind::Auth || kind == provider::SyncErrorKind::Cancelled) co_return batch;
  logging::warn(kRecheckTarget, "[Gmail] 과거 영역 재확인 실패 (다음 sync 재시도) account={}: {}", account_id,
                batch.error().text());
  co_return 0;
}

// The retry comes first, so failures recorded by the recheck batch wait for a later run. An
// authentication or cancellation error from the retry means the batch is not started.
asio::awaitable<std::expected<std::uint64_t, SyncError>> post_commit_maintenance(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id, const LabelMap& labels,
    std::vector<std::string> failed, rt::CancellationToken token) {
  // Ids in failed are kept out of this retry, so they are neither requested again nor raised a
  // second time by it.
  std::set<std::string> leave_out(failed.begin(), failed.end());
  auto retried = co_await retry_pending_failures(provider, client, account_id, std::move(leave_out), labels);
  if (!retried) co_return std::unexpected(std::move(retried.error()));
  // The last use of account_id and token, so both can be moved; the retry above needed a copy of
  // the id.
  auto batch = co_await recheck_older_batch(provider, client, std::move(account_id), labels, std::move(token));
  co_return batch;
}

}  // namespace brimlet::sync::gmail_provider

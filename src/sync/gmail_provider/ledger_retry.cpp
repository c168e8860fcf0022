/*
 * Loads the ledger, plans which ids are due, and reads and saves those one after another,
 * collecting the results in a delta. The ledger lock is not held during the requests; the delta is
 * merged into a fresh copy of the ledger at the end, or before an early return for an
 * authentication or cancellation error from the client. A stop noticed through the token returns
 * without writing the delta, so the stored counts stay as they were.
 */
#include "sync/gmail_provider/ledger_retry.h"

#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/meta_save.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::gmail_provider::ledger";

void warn_failed(const std::string& id, const std::string& text) {
  logging::warn(kTarget, "[Gmail] 실패 재시도 실패 id={}: {}", id, text);
}

}  // namespace

asio::awaitable<std::expected<void, SyncError>> retry_pending_failures(GmailApiSyncProvider& provider,
                                                                       gmail::GmailClient client,
                                                                       std::string account_id,
                                                                       std::set<std::string> leave_out,
                                                                       LabelMap labels) {
  const rt::CancellationToken token = provider.cancel_token(account_id);
  auto loaded = co_await load_pending_failures_strict(provider.pool(), account_id);
  Ledger ledger;
  // An unreadable ledger leaves the local one empty, so the run ends successfully below without
  // retrying or overwriting anything.
  if (loaded) {
    ledger = std::move(*loaded);
  } else {
    logging::warn(kTarget, "[Gmail] 실패 카운터 읽기 실패 (best effort) account={}: {}", account_id,
                  loaded.error().text());
  }
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  if (ledger.empty()) co_return std::expected<void, SyncError>{};

  const RetryPlan plan = plan_retry(ledger, leave_out);
  if (!plan.skipped.empty())
    logging::warn(kTarget, "[Gmail] dead letter {}건 대기 (로컬 미반영, 주기 도래 시 재시도) account={}",
                  plan.skipped.size(), account_id);
  if (!plan.retry.empty())
    logging::info(kTarget, "[Gmail] 미해결 실패 {}건 재시도 account={}", plan.retry.size(), account_id);

  // Skipped ids are part of the delta because their counts must rise too: that is how a dead
  // letter gets from 5 to 25, where it is due again.
  RetryDelta delta{.skipped = plan.skipped};
  for (const auto& [id, count] : plan.retry) {
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto meta = co_await client.get_message_metadata(id);
    if (!meta) {
      const auto kind = meta.error().kind();
      if (kind == gmail::GmailError::Kind::not_found) {
        // A message that is gone from the server is settled once the local row is deleted; if the
        // deletion fails, the id must stay in the ledger to be tried again.
        auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, id);
        if (deleted) {
          delta.resolved.emplace_back(id, count);
        } else {
          warn_failed(id, deleted.error());
          delta.failed.push_back(id);
        }
        continue;
      }
      if (kind == gmail::GmailError::Kind::auth || kind == gmail::GmailError::Kind::cancelled) {
        // Saves what the loop has settled so far before the error ends the run; the current id is
        // in no list, so its count doesn't change.
        co_await apply_retry_delta_best_effort(provider.pool(), account_id, std::move(delta));
        co_return std::unexpected(meta.error().to_sync_error());
      }
      warn_failed(id, meta.error().display());
      delta.failed.push_back(id);
      continue;
    }
    if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
    auto saved = co_await save_meta(provider, account_id, id, std::move(*meta), labels);
    if (!saved) {
      warn_failed(id, saved.error());
      delta.failed.push_back(id);
    } else if (*saved == SaveOutcome::applied) {
      // Any other outcome of a successful save adds the id to no list: it keeps its count and is
      // planned again in a later run. The count goes along so that apply_delta can tell whether it
      // has changed.
      delta.resolved.emplace_back(id, count);
    }
  }
  co_await apply_retry_delta_best_effort(provider.pool(), account_id, std::move(delta));
  co_return std::expected<void, SyncError>{};
}

}  // namespace brimlet::sync::gmail_provider

/*
 * Reads each given message from Gmail again and makes the local copy match, by saving or by
 * deleting. The outer reapply takes the mail lock, checks for cancellation and runs
 * reapply_messages through the provider's auth retry. Trouble with one message is counted and the
 * loop goes on, while a refused token or a cancellation ends the run with an error. The outcome is
 * handed out through a shared object because the retried operation returns no value.
 */
#include "sync/gmail_provider/reapply.h"

#include <memory>

#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/label_map.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/locks.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::gmail_provider::reapply";

}  // namespace

// For ids a, b and c, where a is saved, b is gone from Gmail and deleted here, and c meets some
// other read error, the outcome is failed = 1 and changed = true.
asio::awaitable<std::expected<ReapplyOutcome, SyncError>> reapply_messages(GmailApiSyncProvider& provider,
                                                                           gmail::GmailClient client,
                                                                           std::string account_id,
                                                                           const std::vector<std::string>& remote_ids) {
  // Loaded once for the whole list; a failure here ends the run before any message is touched.
  auto labels = co_await load_label_map(provider.pool(), account_id);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  const rt::CancellationToken token = provider.cancel_token(account_id);
  ReapplyOutcome outcome;
  for (const auto& id : remote_ids) {
    // Checked before each id. Messages already handled keep their new state, but their counts are
    // lost with the error.
    if (token.is_cancelled()) {
      logging::debug(kTarget, "[Gmail] reapply 취소 — 남은 id 건너뜀 account={}", account_id);
      co_return std::unexpected(SyncError::cancelled("reapply cancelled"));
    }
    auto meta = co_await client.get_message_metadata(id);
    if (meta) {
      auto saved = co_await save_meta_with(provider, account_id, id, std::move(*meta), *labels, false);
      if (saved) {
        // Set by any successful save, without comparing old and new labels.
        outcome.changed = true;
      } else {
        logging::warn(kTarget, "[Gmail] reapply 저장 건너뜀 id={}: {}", id, saved.error());
        ++outcome.failed;
      }
      continue;
    }
    switch (meta.error().kind()) {
      case gmail::GmailError::Kind::not_found: {
        auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, id);
        if (deleted) {
          outcome.changed = true;
        } else {
          logging::warn(kTarget, "[Gmail] reapply 삭제 건너뜀 id={}: {}", id, deleted.error());
          ++outcome.failed;
        }
        break;
      }
      // These must leave as errors: counted as a failed id, a refused token would never reach
      // with_auth_retry, and no renewal would follow.
      case gmail::GmailError::Kind::auth:
      case gmail::GmailError::Kind::cancelled:
        co_return std::unexpected(meta.error().to_sync_error());
      default:
        logging::warn(kTarget, "[Gmail] reapply 메타데이터 실패 — 건너뜀 id={}: {}", id, meta.error().display());
        ++outcome.failed;
    }
  }
  co_return outcome;
}

asio::awaitable<std::expected<ReapplyOutcome, SyncError>> reapply(GmailApiSyncProvider& provider,
                                                                  std::string account_id,
                                                                  std::vector<std::string> remote_ids) {
  // An empty list returns before the lock, so it neither waits nor needs a token.
  if (remote_ids.empty()) co_return ReapplyOutcome{};
  const auto lock = locks::domain_sync_lock(account_id, locks::kMail);
  // The guard lives to the end of the coroutine, so the lock also covers the renewal and the
  // second run.
  auto guard = co_await lock->lock();
  // The wait for the lock can be long, so the account may have been stopped meanwhile.
  if (provider.cancel_token(account_id).is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  // The outcome of the run that counts: a run stopped by a refused token is started again from the first id.
  auto outcome = std::make_shared<ReapplyOutcome>();
  // The references stay valid because the run is awaited below, while this frame holds the id
  // list. The outcome is assigned after a complete run, so counts from an interrupted first run
  // are not added to the second's.
  GmailApiSyncProvider::Operation run = [&provider, account_id, &remote_ids, outcome](
                                            gmail::GmailClient client) -> asio::awaitable<std::expected<void, SyncError>> {
    auto got = co_await reapply_messages(provider, std::move(client), account_id, remote_ids);
    if (!got) co_return std::unexpected(std::move(got.error()));
    *outcome = *got;
    co_return std::expected<void, SyncError>{};
  };
  auto done = co_await provider.with_auth_retry(account_id, std::move(run));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return *outcome;
}

}  // namespace brimlet::sync::gmail_provider

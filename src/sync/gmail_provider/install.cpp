/*
 * Fills three function slots with coroutines that run Gmail work, and returns a fourth coroutine
 * for older mail. Each call builds its own GmailApiSyncProvider from the pool it receives,
 * attaches a cancellation token, awaits one sync function and reshapes the answer into the type
 * its caller expects. The provider is a local of the coroutine, so it lives exactly as long as
 * that one call.
 */
#include "sync/gmail_provider/install.h"

#include "sync/backfill_work.h"
#include "sync/gmail_provider/backfill.h"
#include "sync/gmail_provider/pass.h"
#include "sync/locks.h"
#include "sync/neighbours.h"

namespace brimlet::sync::gmail_provider {

// Assigning a slot replaces what it held before, so this has to run before the code that calls the
// slots.
void install_gmail_sync() {
  auto& n = neighbours::get();
  n.gmail_sync_account = [](db::pool::PoolHandle pool, neighbours::OptApp app, std::string account_id,
                            rt::CancellationToken token)
      -> asio::awaitable<std::expected<neighbours::GmailSummary, SyncError>> {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, app).with_cancel_token(std::move(token));
    auto status = co_await sync_account(provider, std::move(account_id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return neighbours::GmailSummary{status->success, static_cast<std::uint64_t>(status->mailboxes_synced),
                                       static_cast<std::uint64_t>(status->messages_synced), status->message};
  };
  n.discover_gmail_labels = [](db::pool::PoolHandle pool, std::string account_id, neighbours::OptApp app,
                               rt::CancellationToken token) -> neighbours::Outcome<neighbours::DomainCounts> {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, app).with_cancel_token(std::move(token));
    auto found = co_await discover_gmail_folders(provider, std::move(account_id));
    // Outcome takes its failure as text here, so only the wording of the error goes on, while the
    // account pass above hands over the whole SyncError.
    if (!found) co_return std::unexpected(found.error().text());
    co_return neighbours::DomainCounts{.collections = *found};
  };
  metadata_backfill::batch_seams().gmail_older =
      [](db::pool::PoolHandle pool, std::string account_id, metadata_backfill::WorkItem work,
         rt::CancellationToken token)
      -> asio::awaitable<std::pair<std::expected<metadata_backfill::BatchOutcome, SyncError>, std::uint32_t>> {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, std::nullopt).with_cancel_token(std::move(token));
    auto round = co_await fetch_older_messages_with_cancel(provider, std::move(account_id), std::move(work.folder_id));
    // Read before the result is looked at, so that a failed round reports its rate limit hits as
    // well.
    const std::uint32_t hits = provider.rate_limit_hits();
    // Only a starting value: both branches below overwrite it.
    std::expected<metadata_backfill::BatchOutcome, SyncError> outcome = std::unexpected(SyncError::account_stopped());
    if (round) {
      outcome = metadata_backfill::BatchOutcome{.fetched = static_cast<std::int64_t>(round->fetched),
                                                .has_more = round->has_more,
                                                .busy = round->sync_in_progress};
    } else {
      outcome = std::unexpected(std::move(round.error()));
    }
    co_return std::pair{std::move(outcome), hits};
  };
}

OlderMailFetch older_mail_fetch() {
  return [](db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
            std::string folder_id) -> asio::awaitable<std::expected<FetchOlderResult, SyncError>> {
    // The token is looked up by account_id here, before the next statement moves that string away.
    GmailApiSyncProvider provider =
        GmailApiSyncProvider(pool, std::move(app)).with_cancel_token(locks::account_cancel_token(account_id));
    auto round = co_await fetch_older_messages_with_cancel(provider, std::move(account_id), std::move(folder_id));
    co_return round;
  };
}

}  // namespace brimlet::sync::gmail_provider

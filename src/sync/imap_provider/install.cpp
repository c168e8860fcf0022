/*
 * Fits this synchroniser's operations to the call signatures of the program's shared seam tables
 * and registers them there. Each adapter awaits one operation and flattens its result: a folder
 * pass becomes its saved count, while older batches and sweeps become a BatchOutcome; errors are
 * passed on as they came. Only the folder pass borrows a pooled session itself and must hand it
 * back; the batch adapters touch neither sessions nor locks. The IDLE neighbours are wrapped
 * around the set installed before, so that set must be in place first.
 */
#include "sync/imap_provider/install.h"

#include "mail/idle/neighbours.h"
#include "mail/imap_pool/imap_pool.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_provider/idle_neighbours.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/older.h"
#include "sync/imap_provider/sweeps.h"
#include "sync/imap_seam.h"
#include "mail/storage/preview_sweep.h"
#include "sync/backfill_work.h"

namespace brimlet::sync::imap_provider {
namespace {

asio::awaitable<std::expected<std::vector<Folder>, SyncError>> sync_folders_seam(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 rt::CancellationToken token) {
  // The provider lives in this coroutine's frame, so its result is awaited here. Handing back the
  // inner awaitable instead would leave it running on a destroyed provider.
  ImapSyncProvider provider(std::move(pool), std::move(token));
  auto folders = co_await provider.sync_folders(std::move(account_id));
  co_return folders;
}

// The caller holds the folder lock.
asio::awaitable<std::expected<std::uint64_t, SyncError>> sync_folder_once_seam(db::pool::PoolHandle pool,
                                                                               std::string account_id, Folder folder,
                                                                               rt::CancellationToken token) {
  // Pool and token are copied, not moved, because the checkout and the pass below use them again.
  ImapSyncProvider provider(pool, token);
  auto session = co_await mail::imap_pool::checkout(pool, account_id);
  if (!session) co_return std::unexpected(session.error());
  auto pass = co_await folder_sync::sync_single_folder_with_session(account_id, token, *session, provider,
                                                                     std::move(folder));
  // Worked out before the release moves the session away. A failed pass, a pass that reports
  // poisoning and a session that is itself marked poisoned each rule out reuse. The release stands
  // before the error returns, so the session goes back on those paths too.
  const bool reusable = pass.has_value() && !pass->session_poisoned && !session->poisoned();
  mail::imap_pool::release(std::move(*session), account_id, reusable);
  if (!pass) co_return std::unexpected(pass.error());
  // A pass stopped on the way is the folder's failure, not a pass that found nothing new.
  if (pass->stopped) co_return std::unexpected(*pass->stopped);
  co_return pass->saved;
}

using metadata_backfill::BatchOutcome;
using metadata_backfill::WorkItem;
using BatchResult = std::expected<BatchOutcome, SyncError>;

BatchResult as_batch(const std::expected<SweepOutcome, SyncError>& swept) {
  if (!swept) return std::unexpected(swept.error());
  // The outcome is filled by position, so this line and the one in older_batch depend on the field
  // order of BatchOutcome.
  return BatchOutcome{swept->fetched, swept->has_more, swept->busy, swept->zero_updates, false};
}

// The backfill's older batch: only tries the folder lock, so a held lock is an answer (busy), never a wait.
asio::awaitable<BatchResult> older_batch(db::pool::PoolHandle pool, std::string account_id, WorkItem work,
                                         rt::CancellationToken token) {
  auto older = co_await older::fetch_older_batch(std::move(pool), std::move(account_id), work.folder_id,
                                                 std::move(token), true);
  if (!older) co_return std::unexpected(older.error());
  // Tested before the general mapping: fetch_older_batch builds this answer from its busy result,
  // so sync_in_progress is set as well and the folder would otherwise be reported as merely busy.
  if (older->awaiting_first_pass) {
    BatchOutcome unready;
    unready.has_more = true;
    unready.awaiting_first_pass = true;
    co_return unready;
  }
  // Either progress flag counts as busy. For example, 40 messages saved with more below gives 40,
  // true, false, false, false.
  co_return BatchOutcome{static_cast<std::int64_t>(older->fetched), older->has_more,
                         older->sync_in_progress || older->backfill_in_progress, false, false};
}

asio::awaitable<BatchResult> preview_batch(db::pool::PoolHandle pool, std::string account_id, WorkItem work,
                                           rt::CancellationToken token) {
  // The targets can be moved out because work is this coroutine's own copy. The sweep takes the
  // account before the pool, the reverse of the seam's order.
  auto swept = co_await preview::sweep_previews(std::move(account_id), std::move(pool), work.folder_id,
                                                std::move(work.targets), std::move(token));
  co_return as_batch(swept);
}

asio::awaitable<BatchResult> priority_batch(db::pool::PoolHandle pool, std::string account_id, WorkItem work,
                                            rt::CancellationToken token) {
  auto swept = co_await priority_sweep::sweep_priorities(std::move(account_id), std::move(pool), work.folder_id,
                                                         std::move(work.targets), std::move(token));
  co_return as_batch(swept);
}

asio::awaitable<std::expected<metadata_backfill::Targets, std::string>> preview_targets(db::pool::PoolHandle pool,
                                                                                        std::string account_id,
                                                                                        std::string folder_id,
                                                                                        std::int64_t limit) {
  auto listed = co_await mail::storage::list_preview_sweep_targets(std::move(pool), std::move(account_id),
                                                                   std::move(folder_id), limit);
  if (!listed) co_return std::unexpected(listed.error());
  metadata_backfill::Targets targets;
  targets.reserve(listed->size());
  // Each stored row shrinks to a pair of message id and UID. An empty list gives empty targets,
  // which is a success and not an error.
  for (auto& t : *listed) targets.emplace_back(std::move(t.message_id), t.uid);
  co_return targets;
}

}  // namespace

void install_imap_sync() {
  install_as_pool_connector();
  auto& seams = imap::seams();
  seams.sync_folders = sync_folders_seam;
  seams.sync_folder_once = sync_folder_once_seam;
  auto& batches = metadata_backfill::batch_seams();
  batches.imap_older = older_batch;
  batches.preview_sweep = preview_batch;
  batches.priority_sweep = priority_batch;
  batches.list_preview_sweep_targets = preview_targets;
  // The argument is evaluated first, so the wrapper receives the set that was installed until now.
  // A second call would wrap the set installed by the first.
  mail::idle::install_neighbours(sync_idle_neighbours(mail::idle::installed_neighbours()));
}

}  // namespace brimlet::sync::imap_provider

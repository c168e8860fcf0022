/*
 * Walks a folder's history downwards, one UID window per call. A batch takes the folder lock,
 * derives an exclusive upper bound from the stored watermark or from UIDNEXT, fetches and saves
 * the headers below it, and only then lowers the watermark. Reading the watermark, saving and
 * lowering all happen under one lock, and cancellation is checked between the steps. The
 * interactive command and the backfill share this path and differ in lock wait, fetch mode and
 * save options.
 */
#include "sync/imap_provider/older.h"

#include <algorithm>

#include "logging/log.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/folders.h"
#include "mail/storage/sync_state.h"
#include "sync/backfill_registry.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/sessions.h"
#include "sync/locks.h"

namespace brimlet::sync::imap_provider::older {
namespace {

namespace state = mail::storage::sync_state;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::older";

// Nothing fetched and nothing more to come: has_more keeps its default of false, which ends the
// walk for the caller.
FetchOlderResult settled(std::optional<std::int64_t> watermark) {
  FetchOlderResult r;
  r.watermark = watermark;
  return r;
}

FetchOlderResult busy(bool backfill_holder) {
  FetchOlderResult r;
  // Nothing was learned about the folder, so has_more stays true and the caller will ask again.
  r.has_more = true;
  r.sync_in_progress = true;
  r.backfill_in_progress = backfill_holder;
  return r;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> older_window(std::int64_t bound) {
  // The bound itself is already stored and is left out. A bound of 250 gives 150 to 249, and 40
  // gives 1 to 39. The bound must be at least 2, or the high end falls below the low one.
  return {std::max<std::int64_t>(1, bound - kOlderWindow), bound - 1};
}

asio::awaitable<rt::MutexGuard> acquire_folder_lock(std::optional<rt::Clock::duration> wait,
                                                    std::shared_ptr<rt::Mutex> lock, rt::Clock& clock) {
  // Both ways return a guard that may be empty; the caller has to test it before going on.
  if (!wait) co_return lock->try_lock();
  auto held = co_await lock->lock_for(*wait, clock);
  co_return held;
}

asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_batch(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string folder_id,
                                                                              rt::CancellationToken token,
                                                                              bool backfill) {
  const std::optional<rt::CancellationToken> opt_token = token;
  if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
  std::optional<rt::Clock::duration> wait;
  if (!backfill) wait = kInteractiveLockWait;
  // The guard lives to the end of the coroutine, so another holder of this lock cannot move the
  // watermark between reading it here and lowering it below.
  auto held = co_await acquire_folder_lock(wait, locks::folder_sync_lock(account_id, folder_id));
  if (!held) {
    // Only the interactive caller asks whether the backfill is at work on the folder. The lookup
    // follows the failed wait, so it is a hint for the answer and not proof of who held the lock.
    const bool holder = !backfill && metadata_backfill::is_working_on(account_id, folder_id);
    logging::debug(kTarget, "[FetchOlder] folder={} sync 진행 중 — skip (lock 미획득, backfill={})", folder_id, holder);
    co_return busy(holder);
  }
  if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
  auto loaded = co_await mail::storage::get_folder(pool, folder_id);
  if (!loaded) co_return std::unexpected(SyncError::storage(loaded.error()));
  if (!*loaded || (*loaded)->account_id != account_id) {
    co_return std::unexpected(SyncError::storage("error.sync.folder_not_found: " + folder_id));
  }
  const auto folder = std::move(**loaded);
  const std::int64_t oldest = folder.sync_oldest_uid.value_or(0);
  if (folder.fully_fetched || folder.is_local) co_return settled(oldest);

  // Zero means that nothing older can exist. A watermark of 340 gives bound 340. With no
  // watermark, a non-empty folder with UIDNEXT 501 gives bound 501 and the window 401 to 500. A
  // watermark of 1, an empty folder or a UIDNEXT of 1 leaves zero, and the folder is marked
  // complete.
  std::int64_t bound = 0;
  if (oldest >= 2) {
    bound = oldest;
  } else if (oldest == 0 && !folder.uid_next) {
    logging::debug(kTarget, "[FetchOlder] folder={} 서버 상태(uid_next) 미확보 — 판정 보류", folder_id);
    // Without UIDNEXT the folder must not fall through to the zero bound: it would be marked fully
    // fetched, and later calls would return early without looking for its mail.
    FetchOlderResult r = busy(false);
    r.awaiting_first_pass = true;
    co_return r;
  } else if (oldest == 0 && folder.total != 0 && *folder.uid_next >= 2) {
    bound = *folder.uid_next;
  }
  if (bound == 0) {
    if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
    auto marked = co_await state::mark_fully_fetched(pool, folder_id);
    if (!marked) co_return std::unexpected(SyncError::storage(marked.error()));
    co_return settled(oldest);
  }
  const auto [low, high] = older_window(bound);
  const std::string window = std::to_string(low) + ":" + std::to_string(high);
  logging::info(kTarget, "[FetchOlder] folder={}, uid_range={}", folder_id, window);

  if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
  auto checked = co_await checkout_selected(pool, account_id, folder);
  if (!checked) co_return std::unexpected(checked.error());
  auto& session = checked->first;
  const auto mode = backfill ? headers::HeaderFetchMode::NoPreview : headers::HeaderFetchMode::Standard;
  auto fetched = co_await headers::fetch_headers_with_recovery(pool, account_id, folder_id, window,
                                                               backfill ? "metadata_backfill" : "fetch_older",
                                                               opt_token, session, mode);
  // Read before the session is moved into the release, which comes ahead of the error return so
  // that a failed fetch gives the session back as well.
  const bool reusable = fetched.has_value() && !session.poisoned();
  mail::imap_pool::release(std::move(session), account_id, reusable);
  if (!fetched) co_return std::unexpected(headers::recovery_sync_error(fetched.error()));

  if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
  headers::HeaderSaveOptions options{0, headers::collects_recipients(folder), false, backfill};
  auto outcome = co_await headers::save_fetched_headers(pool, account_id, folder_id, std::move(*fetched), options);
  // Failed rows end the batch only when not one was saved; a held UID ends it in either case. Both
  // return before the watermark is lowered, so the next call asks for the same window again.
  if (outcome.saved == 0 && outcome.failed > 0) {
    co_return std::unexpected(SyncError::storage("error.sync.imap_sync_failed: 이전 메일 저장 전량 실패 " +
                                                 std::to_string(outcome.failed) + "건 (folder=" + folder_id + ")"));
  }
  if (outcome.held_uid) {
    co_return std::unexpected(SyncError::storage("error.sync.imap_sync_failed: 이전 메일 저장 보류 uid=" +
                                                 std::to_string(*outcome.held_uid) + " (folder=" + folder_id + ")"));
  }
  if (outcome.saved > 0) {
    // The folder's counts follow the rows just stored: the next round's status would otherwise be the first to
    // count them, and the unread badge would show the first window's figure until then.
    auto counted = co_await state::refresh_folder_badges(pool, folder_id);
    // The rows are already stored, so a failed count is logged and the batch goes on.
    if (!counted) logging::warn(kTarget, "[FetchOlder] folder={} 배지 갱신 실패: {}", folder_id, counted.error());
  }
  if (auto c = check_cancelled(opt_token); !c) co_return std::unexpected(c.error());
  // Lowered to the window's low end and not to the lowest UID found, so a gap in the UIDs cannot
  // stall the walk: if 401 to 500 holds no mail, the next window is 301 to 400.
  auto lowered = co_await state::update_sync_oldest_uid(pool, folder_id, low);
  if (!lowered) co_return std::unexpected(SyncError::storage(lowered.error()));
  // A bound of 101 or less brings the low end to 1 and finishes the folder. A bound of 102 stops
  // at 2, and one more batch fetches UID 1.
  if (low < 2) {
    auto marked = co_await state::mark_fully_fetched(pool, folder_id);
    if (!marked) co_return std::unexpected(SyncError::storage(marked.error()));
  }
  FetchOlderResult result;
  result.fetched = outcome.saved;
  result.has_more = low >= 2;
  result.watermark = low;
  logging::info(kTarget, "[FetchOlder] folder={}, fetched={}, has_more={}", folder_id, result.fetched, result.has_more);
  co_return result;
}

asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_messages(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string folder_id) {
  // The interactive command runs on the account's shared token, so cancelling the account stops it
  // too.
  auto token = locks::account_cancel_token(account_id);
  auto result = co_await fetch_older_batch(std::move(pool), std::move(account_id), std::move(folder_id),
                                           std::move(token), false);
  co_return result;
}

}  // namespace brimlet::sync::imap_provider::older

/*
 * Runs a two-stage pipeline over header chunks: the caller's coroutine fetches from the session
 * while at most one spawned task saves the previous chunk. Before a new save starts, the earlier
 * one is joined and its result goes to on_saved, which keeps saves and callbacks in chunk order
 * and lets the callback stop the run. Each exit from the loop passes through a last join, so no
 * save is left running when the function returns normally.
 */
#include "sync/imap_provider/chunk_save.h"

#include <asio/this_coro.hpp>

#include <utility>

#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider::chunk_save {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::folder_sync";

using SaveTask = rt::TaskHandle<SaveResult>;

// Ends the save in flight, if any, and hands its result on; false when the run stops.
asio::awaitable<bool> settle(std::optional<SaveTask>& in_flight, const OnSaved& on_saved) {
  // Having nothing in flight counts as permission to go on, which covers the first chunk and the
  // final call after an earlier stop.
  if (!in_flight) co_return true;
  auto joined = co_await in_flight->join();
  // Emptied before the callback runs, so a later settle cannot join the same task or report its
  // result twice.
  in_flight.reset();
  // A task that ended without a result is turned into a storage error, so on_saved sees it like
  // any other failed save.
  SaveResult result = joined ? std::move(*joined)
                             : SaveResult(std::unexpected(SyncError::storage(std::string("chunk save ended: ") +
                                                                             joined.error().what())));
  co_return on_saved(result);
}

}  // namespace

asio::awaitable<SaveResult> save_chunk(db::pool::PoolHandle pool, std::string account_id,
                                       mail::storage::Folder folder, std::vector<headers::ImapMessage> messages,
                                       ChunkSave how, std::optional<rt::CancellationToken> token) {
  auto outcome = co_await headers::save_fetched_headers(pool, account_id, folder.id, std::move(messages), how.options);
  // Without cursor handling the outcome goes back unjudged, even if every message failed; the
  // caller has to read the counts.
  if (!how.commit_cursor) co_return outcome;
  // Saved 0 with failed 3 is an error and leaves the cursor alone. Saved 1 with failed 2 goes on,
  // and so does an empty chunk with 0 and 0.
  if (outcome.saved == 0 && outcome.failed > 0) {
    co_return std::unexpected(SyncError::storage("error.sync.imap_sync_failed: 메시지 저장 전량 실패 " +
                                                 std::to_string(outcome.failed) + "건 (folder=" + folder.name + ")"));
  }
  // With a held UID of 120 the log names 119 as the cursor, the last UID before the held one.
  if (outcome.held_uid) {
    logging::warn(kTarget, "[Sync] folder={} uid={} 이후 저장 보류 — 커서를 {}에 두고 다음 sync 에서 재시도",
                  folder.name, *outcome.held_uid, *outcome.held_uid - 1);
  }
  auto committed = co_await headers::commit_cursor_after_save(pool, folder.id, outcome, token);
  if (!committed) co_return std::unexpected(committed.error());
  co_return outcome;
}

asio::awaitable<std::expected<void, SyncError>> fetch_ahead_and_save(
    db::pool::PoolHandle pool, std::string account_id, mail::storage::Folder folder,
    mail::imap_client::ImapSession& session, std::vector<std::vector<std::uint32_t>> chunks, std::string caller,
    ChunkSave how, std::optional<rt::CancellationToken> token, const OnSaved& on_saved) {
  // The saves run beside this pass only on the runtime's threads; without a process runtime they run in turn.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::has_process_runtime()) executor = rt::process_executor();
  std::optional<SaveTask> in_flight;
  std::optional<SyncError> failure;
  for (const auto& chunk : chunks) {
    if (auto c = check_cancelled(token); !c) {
      failure = c.error();
      break;
    }
    auto fetched = co_await headers::fetch_headers_with_recovery(pool, account_id, folder.id,
                                                                 preview::uid_sequence_set(chunk), caller, token,
                                                                 session, headers::HeaderFetchMode::Standard);
    if (!fetched) {
      failure = headers::recovery_sync_error(fetched.error());
      break;
    }
    if (auto c = check_cancelled(token); !c) {
      failure = c.error();
      break;
    }
    // For chunks A, B, C the order is: fetch A, start save A, fetch B, join A, start save B, fetch
    // C, join B, start save C, and the join of C after the loop.
    const bool go_on = co_await settle(in_flight, on_saved);
    // The chunk just fetched is dropped unsaved. No failure is set, so the function returns
    // success.
    if (!go_on) break;
    // The pool, account and folder are copied because later rounds need them again; only the
    // fetched messages are moved.
    auto save = save_chunk(pool, account_id, folder, std::move(*fetched), how, token);
    in_flight.emplace(rt::spawn(executor, std::move(save)));
  }
  // Reached after a failure or cancellation as well, so the last save still finishes and reports
  // before the error is returned. Its answer no longer matters, as nothing follows.
  const bool settled = co_await settle(in_flight, on_saved);
  (void)settled;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, SyncError>{};
}

}  // namespace brimlet::sync::imap_provider::chunk_save

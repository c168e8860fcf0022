/*
 * Gives the IDLE loop its access to the rest of the sync code: each override turns IDLE's types
 * into those of the header, body, flag, reconcile or notification module, awaits the work and
 * turns the result back. The object keeps no state between calls except the wrapped neighbours,
 * which answer arrival_candidates and kick_op_queue. The outcome of save_fetched_headers is what
 * commit_cursor_after_save expects, so the save has to come first. Fetching headers may replace
 * the session passed by reference, so the caller must go on with that same variable and not with
 * an earlier copy or pointer into it.
 */
#include "sync/imap_provider/idle_neighbours.h"

#include <algorithm>
#include <chrono>

#include "mail/notification/publish.h"
#include "mail/notification/select.h"
#include "mail/flag_sync/flag_sync.h"
#include "mail/imap_pool/connector.h"
#include "mail/outbox/retry.h"
#include "rt/task.h"
#include "sync/imap_provider/body.h"
#include "sync/imap_provider/classify.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/locks.h"

namespace brimlet::sync::imap_provider {
namespace {

namespace idle = mail::idle;
namespace client = mail::imap_client;

class SyncIdleNeighbours final : public idle::IdleNeighbours {
 public:
  explicit SyncIdleNeighbours(std::shared_ptr<idle::IdleNeighbours> others) : others_(std::move(others)) {}

  asio::awaitable<std::expected<client::ImapSession, SyncError>> connect(db::pool::PoolHandle pool,
                                                                        std::string account_id) override {
    co_return co_await mail::imap_pool::connect_imap_with_retry_cancellable(std::move(pool), std::move(account_id));
  }

  bool is_auth_failure_message(std::string_view text) const override {
    // The namespace qualifier is needed: the bare name would find this member first and call
    // itself without end.
    return imap_provider::is_auth_failure_message(text);
  }

  asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string folder_id,
                                                              rt::CancellationToken cancel) override {
    // The provider is built for one call and lives in this coroutine's frame, so it outlasts the
    // awaited sync. It owns the pool handle and the token that were moved in.
    ImapSyncProvider provider(std::move(pool), std::move(cancel));
    auto done = co_await provider.sync_messages(std::move(account_id), std::move(folder_id));
    // Only success or failure is passed on; the value a successful sync returns is dropped.
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, SyncError>{};
  }

  asio::awaitable<std::expected<std::vector<client::ImapMessage>, std::string>> fetch_headers(
      client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
      std::string uid_range, std::string caller, rt::CancellationToken cancel) override {
    // Standard mode lets a message arrive without its text prefix or structure when the richer
    // fetch fails. The token is wrapped in an optional that is always filled here, so cancellation
    // is checked throughout the recovery.
    co_return co_await headers::fetch_headers_with_recovery(std::move(pool), std::move(account_id),
                                                            std::move(folder_id), std::move(uid_range),
                                                            std::move(caller), std::move(cancel), session,
                                                            headers::HeaderFetchMode::Standard);
  }

  asio::awaitable<idle::SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string folder_id,
                                                                 const std::vector<client::ImapMessage>& fetched,
                                                                 std::int64_t reference_cursor) override {
    // In field order: only UIDs above the reference cursor are saved, recipients are collected,
    // saved headers are returned, and the rows are no metadata backfill. The saved headers are
    // needed because the row list and the arrivals below are both built from them. The hold budget
    // keeps its default.
    headers::HeaderSaveOptions options{reference_cursor, true, true, false};
    // folder_id is moved into the save below, but the arrival candidates still need it afterwards.
    const std::string folder_id_copy = folder_id;
    // The save takes its messages by value, so the caller's fetched list is copied and stays
    // usable.
    auto outcome = co_await headers::save_fetched_headers(std::move(pool), std::move(account_id),
                                                          std::move(folder_id), fetched, options);
    idle::SaveHeadersOutcome out;
    out.saved_count = outcome.saved;
    // Stays unset when nothing was stored, which later keeps the cursor commit from being given a
    // UID.
    if (outcome.max_saved_uid) out.highest_uid = *outcome.max_saved_uid;
    for (const auto& h : outcome.saved_headers) out.saved.push_back({h.message_id, h.uid});
    // Computed here because the full headers exist only in this scope: the rows handed to IDLE
    // carry just the row id and the UID. The cursor is the one from before the save, the same
    // value that bounded it.
    out.arrivals = headers::imap_arrival_candidates(outcome.saved_headers, folder_id_copy, reference_cursor);
    co_return out;
  }

  asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(db::pool::PoolHandle pool,
                                                                           std::string folder_id,
                                                                           const idle::SaveHeadersOutcome& outcome,
                                                                           rt::CancellationToken cancel) override {
    // Rebuilds just the field that carries the highest saved UID; the counts and the held UID are
    // not part of IDLE's outcome and stay at their defaults.
    headers::SaveHeadersOutcome saved;
    // The value started as a 32-bit UID in save_fetched_headers, so narrowing it back loses
    // nothing for an outcome made there.
    if (outcome.highest_uid) saved.max_saved_uid = static_cast<std::uint32_t>(*outcome.highest_uid);
    co_return co_await headers::commit_cursor_after_save(std::move(pool), std::move(folder_id), saved,
                                                         std::move(cancel));
  }

  std::vector<idle::ArrivalCandidate> arrival_candidates(const idle::SaveHeadersOutcome& saved,
                                                         const std::string& account_id,
                                                         std::int64_t reference_cursor) override {
    return others_->arrival_candidates(saved, account_id, reference_cursor);
  }

  asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(
      client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
      std::optional<std::uint32_t> uid_validity, std::vector<idle::SavedRow> targets,
      std::map<std::uint32_t, std::uint32_t> sizes, rt::CancellationToken cancel) override {
    std::vector<body::Candidate> candidates;
    candidates.reserve(targets.size());
    // targets is this coroutine's own copy, so the row ids can be moved out of it. Its elements
    // hold moved-from ids afterwards and must not be read again.
    for (auto& t : targets) candidates.push_back({std::move(t.message_id), t.uid});
    // The body fetch takes 64-bit sizes, so the map is rebuilt with wider values under the same
    // UIDs: {41: 2048} stays {41: 2048}.
    std::map<std::uint32_t, std::uint64_t> known(sizes.begin(), sizes.end());
    auto batch = co_await body::fetch_bodies_for(uid_validity, session, std::move(pool), std::move(account_id),
                                                 std::move(folder_id), std::move(candidates), std::move(known),
                                                 std::move(cancel));
    // The count comes first and the poisoned flag second. The flag is separate from the count, so
    // some bodies can have been fetched although the session was reported as poisoned.
    co_return std::pair<std::size_t, bool>{batch.fetched, batch.session_poisoned};
  }

  asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle pool, std::string folder_id, std::vector<client::FlagRecord> flags) override {
    co_return co_await mail::flag_sync::apply_flag_updates(std::move(pool), std::move(folder_id), std::move(flags));
  }

  asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>> apply_flag_updates_condstore(
      db::pool::PoolHandle pool, std::string folder_id, std::vector<client::ChangedFlagRecord> changes,
      std::uint64_t stored_modseq) override {
    auto applied = co_await mail::flag_sync::apply_flag_updates_condstore(std::move(pool), std::move(folder_id),
                                                                          std::move(changes), stored_modseq);
    // First the number of changes applied, then the watermark that the flag sync reports for the
    // given stored_modseq.
    co_return std::pair<std::size_t, std::uint64_t>{applied.changed, applied.watermark};
  }

  // IDLE does not pass the mailbox's EXISTS: an empty search answer is then never taken for an empty INBOX (the
  // folder pass, which knows EXISTS, removes everything when the INBOX really is empty).
  asio::awaitable<std::expected<std::optional<idle::ReconcileReport>, SyncError>> reconcile_inbox_window(
      client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, mail::storage::Folder inbox,
      rt::CancellationToken cancel) override {
    auto outcome = co_await reconcile::reconcile_folder_window(std::move(pool), std::move(account_id), session,
                                                               std::move(inbox), 1, std::move(cancel));
    if (!outcome) co_return std::unexpected(outcome.error());
    // An empty optional means the reconcile gave no report, which is kept apart from a report with
    // zero removed and zero saved.
    if (!*outcome) co_return std::optional<idle::ReconcileReport>();
    co_return std::optional<idle::ReconcileReport>(
        idle::ReconcileReport{static_cast<std::size_t>((*outcome)->removed), static_cast<std::size_t>((*outcome)->saved)});
  }

  std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string& account_id, const std::string& folder_id) override {
    // Only hands the mutex out; locking it, and holding it for as long as the work on the folder
    // lasts, is up to the caller.
    return locks::folder_sync_lock(account_id, folder_id);
  }

  void kick_op_queue(db::pool::PoolHandle pool, const std::string& account_id) override {
    others_->kick_op_queue(std::move(pool), account_id);
  }
  void retry_unreachable_sends(db::pool::PoolHandle pool, const std::string& account_id,
                               const platform::AppHandle& app) override {
    // Spawned: IDLE does not wait for the re-sends, and their result is not used.
    auto resend = [](db::pool::PoolHandle pool, std::string account_id, platform::AppHandle app) -> asio::awaitable<void> {
      auto summary = co_await mail::outbox::retry_unreachable_sends(std::move(pool), std::move(account_id), std::move(app));
      (void)summary;
    };
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // the pool handle, the account id and the app handle. This matters because the task can
    // outlive this method: a capture would sit in the local lambda object, which is gone on
    // return, and the two reference parameters may end with the caller.
    rt::spawn_detached(resend(std::move(pool), account_id, app), "idle unreachable re-send");
  }
  asio::awaitable<void> publish_arrivals(db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id,
                                         std::string inbox_id, std::vector<idle::ArrivalCandidate> candidates,
                                         rt::CancellationToken cancel) override {
    // One instant, cut to whole seconds, serves the whole selection, so all candidates are judged
    // against the same time.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The account id is copied here and not moved, since the publish call below uses it again.
    auto infos = co_await mail::notification::select_new_arrivals(std::move(pool), account_id, std::move(inbox_id),
                                                                  std::move(candidates), now);
    // Runs after the selection has finished and is not awaited. The token is handed over here
    // only; the selection above does not receive it.
    mail::notification::publish_new_arrivals(app, account_id, std::move(infos), cancel);
  }

 private:
  // Must not be null: two overrides call through it without a test. Shared ownership keeps the
  // wrapped object alive as long as this one.
  std::shared_ptr<idle::IdleNeighbours> others_;
};

}  // namespace

// The class is local to this file, so this is the way to obtain one; callers see only the
// interface.
std::shared_ptr<idle::IdleNeighbours> sync_idle_neighbours(std::shared_ptr<idle::IdleNeighbours> others) {
  return std::make_shared<SyncIdleNeighbours>(std::move(others));
}

}  // namespace brimlet::sync::imap_provider

/*
 * Runs one sync pass over one folder on a logged-in IMAP session. The pass selects the folder,
 * settles its UIDVALIDITY, converges flags, then either compares whole UID sets or fetches the
 * mail above the stored cursor, and finally writes the folder's counts and prefetches recent
 * bodies. The UIDVALIDITY step must come before anything that compares UIDs, because stored UIDs
 * mean nothing under another generation. Progress lives in the folder's database row, so a later
 * pass resumes from it. Cancellation is checked between steps, and a poisoned session is reported
 * in the result so that it is not used further.
 */
#include "ascii/ascii.h"
#include "sync/imap_provider/folder_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "mail/notification/publish.h"
#include "mail/notification/select.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/session_strand.h"
#include "mail/flag_sync/flag_sync.h"
#include "mail/imap_client/flags_search.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/storage/server_flags.h"
#include "mail/storage/sync_state.h"
#include "sync/imap_provider/body.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/chunk_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/probe.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider::folder_sync {
namespace {

namespace client = mail::imap_client;
namespace state = mail::storage::sync_state;
using mail::storage::Folder;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::folder_sync";

// Log text for a value that may be missing: 42 gives "Some(42)", an empty optional gives "None".
template <typename T>
std::string optional_form(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::unexpected<SyncError> storage_error(std::string text) { return std::unexpected(SyncError::storage(std::move(text))); }

// When each folder last had its UIDVALIDITY change adopted (its messages cleared and fetched again). A server that
// changes it again soon after, at every SELECT, would have the folder cleared and filled once per attempt.
class GenerationChanges {
 public:
  // Whether a change of `folder_id` may be adopted now; records it when it may.
  bool adopt(const std::string& folder_id, rt::Clock::time_point now) {
    // The map is shared by the whole process, so lookup and update happen under one lock; two
    // passes cannot both adopt a change of the same folder.
    std::lock_guard lock(mutex_);
    auto [at, fresh] = last_.try_emplace(folder_id, now);
    // The window runs from the last adopted change, and a refusal leaves that time alone, so
    // repeated refusals do not extend it. With a window W and a change adopted at t, another at t
    // + W/2 is refused and one at t + W is adopted.
    if (!fresh && now - at->second < kUidValidityRepeatWindow) return false;
    at->second = now;
    return true;
  }

 private:
  std::mutex mutex_;
  // Keyed by folder id and kept in memory only, so a restart forgets earlier changes.
  std::unordered_map<std::string, rt::Clock::time_point> last_;
};

// One instance for the process, created on first use; a per-pass object would never see the
// previous change.
GenerationChanges& generation_changes() {
  static GenerationChanges changes;
  return changes;
}

// Compares the stored generation with the one SELECT reported. Equal values pass at once; a
// missing server value fails the folder, since its stored UIDs can then be neither confirmed nor
// replaced. A different value clears the folder and takes the new generation, after which the rest
// of the pass runs as a first sync.
asio::awaitable<std::expected<void, SyncError>> check_uidvalidity_change(db::pool::PoolHandle pool,
                                                                         const Folder& folder,
                                                                         std::optional<std::uint32_t> server,
                                                                         const std::optional<rt::CancellationToken>& token) {
  auto stored = co_await reconcile::db_folder_generation(pool, folder.id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!server) {
    logging::warn(kTarget, "[Sync] SELECT 가 UIDVALIDITY 를 보고하지 않음 folder={} (local={}) — 폴더 중단", folder.name,
                  optional_form(*stored));
    co_return std::unexpected(SyncError::protocol(std::string(reconcile::kUidValidityChanged) + folder.name));
  }
  if (*stored && **stored == static_cast<std::int64_t>(*server)) co_return std::expected<void, SyncError>{};
  // Cancellation is checked before adopt(), which records the change: a pass cancelled here must
  // not use up the folder's one adoption within the window.
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  // A folder without a stored generation skips the repeat check and leaves no entry in the map, so
  // its first real change later can still be adopted.
  if (*stored && !generation_changes().adopt(folder.id, rt::system_clock().now())) {
    logging::error(kTarget, "[Sync] UIDVALIDITY 가 다시 바뀜 folder={} (local={}, server={}) — 폴더 중단, 초기화 안 함",
                   folder.name, optional_form(*stored), *server);
    co_return std::unexpected(SyncError::protocol(std::string(kUidValidityUnstable) + folder.name));
  }
  // A folder listed for the first time has no stored generation: taking the server's is no change.
  if (*stored)
    logging::warn(kTarget, "[Sync] UIDVALIDITY 확정 folder={} (local={}, server={}) — bridge 초기화 후 재동기화",
                  folder.name, **stored, *server);
  else
    logging::info(kTarget, "[Sync] UIDVALIDITY 첫 기록 folder={} (server={})", folder.name, *server);
  auto removed = co_await clear_folder_for_uidvalidity_change(pool, folder.id, *server);
  if (!removed) co_return storage_error(removed.error());
  logging::info(kTarget, "[Sync] UIDVALIDITY 초기화 완료 folder={} (bridge {} 행 제거)", folder.name, *removed);
  co_return std::expected<void, SyncError>{};
}

// Adds the outcome of one saved chunk to the running total of the pass. Counts are summed, the UID
// bounds widen, and the headers are moved over because the arrival notices need them after the
// last chunk. Merging chunks that saved 101 to 150 and 151 to 180 leaves a minimum of 101 and a
// maximum of 180.
void merge(headers::SaveHeadersOutcome& total, headers::SaveHeadersOutcome part) {
  total.saved += part.saved;
  total.failed += part.failed;
  total.placeholders += part.placeholders;
  // An empty minimum must not be read as 0, which would beat every real UID, so the first chunk's
  // own value seeds it. The maximum can start from 0 because UIDs are positive.
  if (part.min_saved_uid) total.min_saved_uid = std::min(total.min_saved_uid.value_or(*part.min_saved_uid), *part.min_saved_uid);
  if (part.max_saved_uid) total.max_saved_uid = std::max(total.max_saved_uid.value_or(0), *part.max_saved_uid);
  if (part.held_uid) total.held_uid = part.held_uid;
  for (auto& h : part.saved_headers) total.saved_headers.push_back(std::move(h));
}

// Fetch, save and commit one UID set; the pass's all-failed rule applies per set.
asio::awaitable<std::expected<headers::SaveHeadersOutcome, SyncError>> fetch_and_save(
    db::pool::PoolHandle pool, const std::string& account_id, const Folder& folder, client::ImapSession& session,
    std::string uid_set, headers::HeaderSaveOptions options, const std::optional<rt::CancellationToken>& token) {
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto fetched = co_await headers::fetch_headers_with_recovery(pool, account_id, folder.id, std::move(uid_set),
                                                               "folder_seed", token, session,
                                                               headers::HeaderFetchMode::Standard);
  if (!fetched) co_return std::unexpected(headers::recovery_sync_error(fetched.error()));
  // The fetch can take long, so cancellation is checked again before anything of it is saved.
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  chunk_save::ChunkSave how{options, true};
  co_return co_await chunk_save::save_chunk(pool, account_id, folder, std::move(*fetched), how, token);
}

// Pass for the INBOX and every folder outside the reconcile policy: fetch what lies above the
// cursor, announce new arrivals, then reconcile removals. A result with session_poisoned set is
// still a value, so the caller can tell a broken connection from a failed folder; an error ends
// the folder's pass.
asio::awaitable<std::expected<PassResult, SyncError>> sync_incremental_folder(
    db::pool::PoolHandle pool, const std::string& account_id, const Folder& folder, client::ImapSession& session,
    const client::MailboxStatus& status, const std::optional<rt::CancellationToken>& token) {
  PassResult result;
  // The cursor is read after the UIDVALIDITY step, which may just have reset it to 0. It stays the
  // value from before this pass in all that follows, which is what separates new mail from old.
  auto cursor = co_await state::get_last_uid(pool, folder.id);
  if (!cursor) co_return storage_error(cursor.error());
  const std::string range = probe::compute_initial_uid_range(*cursor, status.uid_next);
  logging::debug(kTarget, "[Sync] folder={} 동기화 시작, uid_range={}", folder.name, range);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  // Only the first fill of the INBOX probes recent mail ahead of the main fetch.
  if (*cursor == 0 && is_inbox(folder)) {
    auto poisoned = co_await probe::probe_and_save_recent(pool, account_id, folder, session, token);
    if (poisoned) {
      // A cancellation may be what broke the probe, so it is checked first and reported as a
      // cancellation, not as a protocol error.
      if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
      result.session_poisoned = true;
      result.stopped = SyncError::protocol(*poisoned);
      co_return result;
    }
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());

  const auto options = incremental_save_options(folder, *cursor);
  headers::SaveHeadersOutcome outcome;
  switch (plan_range(*cursor, status.uid_next)) {
    case RangePlan::nothing_new:
      break;
    case RangePlan::one_fetch: {
      auto part = co_await fetch_and_save(pool, account_id, folder, session, range, options, token);
      if (!part) co_return std::unexpected(part.error());
      outcome = std::move(*part);
      break;
    }
    case RangePlan::listed: {
      // The UIDs are listed first because the range may be sparse or has no known end; chunks are
      // then cut from UIDs that exist, not from numbers.
      auto listed = co_await client::uid_search_query(session, "UID " + range);
      if (!listed) co_return std::unexpected(SyncError::protocol(listed.error()));
      // "UID n:*" also answers the highest UID when it is below n: that one is stored already.
      std::erase_if(*listed, [&](std::uint32_t uid) { return static_cast<std::int64_t>(uid) <= *cursor; });
      // SEARCH promises no order. Ascending UIDs make the chunks run upwards, so when a run stops
      // early, what is left lies above what was saved.
      std::sort(listed->begin(), listed->end());
      std::optional<SyncError> save_failure;
      // The callback can only answer whether to go on, so a save error is kept in save_failure for
      // the code after the run. A held UID also stops the run, but its chunk is merged first: what
      // was saved before it still counts.
      chunk_save::OnSaved on_saved = [&](chunk_save::SaveResult& part) {
        if (!part) {
          save_failure = std::move(part.error());
          return false;
        }
        const bool held = part->held_uid.has_value();
        merge(outcome, std::move(*part));
        return !held;
      };
      auto chunks = preview::chunk_uids(*listed, kNewUidChunk);
      chunk_save::ChunkSave how{options, true};
      auto run = co_await chunk_save::fetch_ahead_and_save(pool, account_id, folder, session, std::move(chunks),
                                                           "folder_seed", how, token, on_saved);
      // The save error is looked at before the run's own result, since it is the reason the
      // callback stopped the run.
      if (save_failure) co_return std::unexpected(std::move(*save_failure));
      if (!run) co_return std::unexpected(run.error());
      break;
    }
  }

  // Candidates are picked against the old cursor; the advanced one would make the mail just saved
  // look already known.
  auto candidates = headers::imap_arrival_candidates(outcome.saved_headers, folder.id, *cursor);
  if (!candidates.empty()) {
    if (auto app = mail::notification::notice_app()) {
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      auto infos =
          co_await mail::notification::select_new_arrivals(pool, account_id, folder.id, std::move(candidates), now);
      // Publishing takes a token by value, so a pass without one hands over a fresh token.
      mail::notification::publish_new_arrivals(*app, account_id, std::move(infos),
                                               token ? *token : rt::CancellationToken());
    }
  }
  // When nothing was saved there is no minimum, and the stored oldest UID stays as it is.
  if (outcome.min_saved_uid) {
    auto lowered = co_await state::update_sync_oldest_uid(pool, folder.id, *outcome.min_saved_uid);
    if (!lowered) co_return storage_error(lowered.error());
  }

  // Removals are reconciled for every incremental folder, not the INBOX alone: mail deleted or moved away on the
  // server must leave the other folders too. UIDs above the cursor are new mail for the next pass.
  const std::int64_t new_cursor = std::max<std::int64_t>(*cursor, outcome.max_saved_uid.value_or(0));
  // The caller's folder is const and its UIDNEXT dates from before this SELECT, so the window is
  // computed on a copy carrying the fresh value.
  Folder windowed = folder;
  std::optional<std::int64_t> selected_uid_next;
  if (status.uid_next) selected_uid_next = *status.uid_next;
  if (selected_uid_next) windowed.uid_next = selected_uid_next;
  auto reconciled = co_await reconcile::reconcile_folder_window(pool, account_id, session, windowed, status.exists,
                                                                token, new_cursor, selected_uid_next);
  // A failed reconcile does not undo the headers already saved, so most failures are only logged.
  // Cancellation and an answer past the client's bounds end the folder, and a failure that poisons
  // the session is marked in the result, which later suppresses the body prefetch.
  if (!reconciled) {
    if (reconciled.error().kind == provider::SyncErrorKind::Cancelled) co_return std::unexpected(reconciled.error());
    const auto text = reconciled.error().text();
    if (mail::imap_client::over_answer_bounds(text)) co_return std::unexpected(reconciled.error());
    if (mail::imap_client::poisons_session(text)) result.session_poisoned = true;
    logging::warn(kTarget, "[Sync/INBOX reconcile] 실패 (격리, 계속): {}", text);
  } else if (*reconciled && (*reconciled)->removed > 0) {
    (void)co_await state::refresh_folder_badges(pool, folder.id);
    logging::info(kTarget, "[Sync/INBOX reconcile] folder={} stale 제거 {}건", folder.name, (*reconciled)->removed);
  }
  if (reconciled && *reconciled) outcome.saved += (*reconciled)->saved;

  const auto level = outcome.saved > 0 ? logging::Level::info : logging::Level::debug;
  logging::log(level, kTarget, "[Sync] folder={} 완료: {}건 저장", folder.name, outcome.saved);
  result.saved = outcome.saved;
  co_return result;
}

// Pass for folders that mirror the server completely: all local UIDs are compared with all server
// UIDs, which yields both the mail to fetch and the rows to remove. It uses no cursor, so every
// pass lists the whole folder.
asio::awaitable<std::expected<PassResult, SyncError>> sync_reconcile_policy_folder(
    db::pool::PoolHandle pool, const std::string& account_id, const Folder& folder, client::ImapSession& session,
    const client::MailboxStatus& status, const std::optional<rt::CancellationToken>& token) {
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  // Pending and local UIDs must be read before the server is searched. Read afterwards, a message
  // stored in between would be in the local set but not in the server's answer, and would look
  // deleted.
  auto pending = co_await reconcile::pending_source_uids_before_search(pool, folder);
  if (!pending) co_return std::unexpected(pending.error());
  auto local = co_await reconcile::local_uids_before_search(pool, folder);
  if (!local) co_return std::unexpected(local.error());
  auto server = co_await client::uid_search_query(session, "ALL");
  if (!server) co_return std::unexpected(SyncError::protocol(server.error()));
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  // An empty answer is believed only when EXISTS is 0 too. The skipped round returns before
  // mark_fully_fetched, so the folder is not declared complete on the strength of a doubtful
  // answer.
  if (server->empty() && status.exists > 0) {
    logging::warn(kTarget, "[Reconcile] UID SEARCH 빈 응답인데 EXISTS={} — 이번 라운드 스킵(오삭제 방지) folder={}",
                  status.exists, folder.name);
    co_return PassResult{};
  }
  std::optional<std::int64_t> uid_next;
  if (status.uid_next) uid_next = *status.uid_next;
  auto outcome = co_await reconcile::reconcile_uid_sets(pool, account_id, session, folder, std::move(*local),
                                                        std::move(*server), 1, std::move(*pending), token,
                                                        std::nullopt, uid_next);
  if (!outcome) co_return std::unexpected(outcome.error());
  const auto level = (outcome->saved > 0 || outcome->removed > 0) ? logging::Level::info : logging::Level::debug;
  logging::log(level, kTarget, "[Sync/Reconcile] folder={}, fetched={}, removed={}, server_total={}", folder.name,
               outcome->saved, outcome->removed, outcome->server_total);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  if (outcome->lowest_server_uid) {
    auto lowered = co_await state::update_sync_oldest_uid(pool, folder.id, *outcome->lowest_server_uid);
    if (!lowered) co_return storage_error(lowered.error());
  }
  // Reached only after the full comparison succeeded and no cancellation came in.
  auto marked = co_await state::mark_fully_fetched(pool, folder.id);
  if (!marked) co_return storage_error(marked.error());
  co_return PassResult{outcome->saved, false};
}

// Picks messages of the folder that still lack a body, are eligible for prefetch and are dated
// within the recent window, newest first. Rows without a UID are left out because the body could
// not be asked for on the server.
asio::awaitable<std::expected<std::vector<body::Candidate>, std::string>> recent_body_candidates(
    db::pool::PoolHandle pool, std::string folder_id) {
  // In the stored dates' own UTC form, so that the text comparison below compares instants whatever the zone.
  const auto cutoff = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - kRecentBodyWindow);
  const std::string cutoff_text = mail::storage::time_text(cutoff);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT m.id, mb.uid FROM message_bridge mb JOIN messages m ON m.id = mb.message_id WHERE mb.folder_id = ? AND "
      "mb.uid IS NOT NULL AND m.body_fetched = 0 AND m.body_prefetch_eligible = 1 AND m.date >= ? ORDER BY m.date "
      "DESC");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(folder_id, cutoff_text);
  std::vector<body::Candidate> out;
  // step() gives an error, a row, or false at the end; an error discards the rows read so far.
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_int(1)});
  }
  co_return out;
}

}  // namespace

// Forgets everything tied to the old UIDs and stores the new generation, in one transaction. If
// the two were split, a crash between them could leave old UIDs under the new UIDVALIDITY, where
// the next pass would find equal generations and trust them. Returns the number of bridge rows
// removed.
asio::awaitable<std::expected<std::int64_t, std::string>> clear_folder_for_uidvalidity_change(
    db::pool::PoolHandle pool, std::string folder_id, std::uint32_t uid_validity) {
  auto tx = co_await mail::storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto purged = mail::storage::purge_folder_bridges(tx->conn(), folder_id, true);
  if (!purged) co_return std::unexpected(purged.error());
  // Each reset column has a reader: a last UID of 0 makes the next pass a first fill, and an empty
  // HIGHESTMODSEQ makes the flag step store a new baseline, as mod-sequences of the old generation
  // cannot be compared.
  auto reset = db::execute(tx->conn(),
                           "UPDATE folders SET uid_validity = ?, fully_fetched = 0, sync_oldest_uid = NULL, "
                           "sync_last_uid = 0, highest_modseq = NULL, updated_at = ? WHERE id = ?",
                           static_cast<std::int64_t>(uid_validity), mail::storage::now_text(), folder_id);
  if (!reset) co_return std::unexpected(reset.error().text());
  const auto removed = purged->bridges_deleted;
  auto committed =
      co_await mail::storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(purged->deleted_message_ids));
  if (!committed) co_return std::unexpected(committed.error());
  co_return removed;
}

// The comparison is exact and lower-case; a folder without a type is not the INBOX.
bool is_inbox(const Folder& folder) { return folder.folder_type && *folder.folder_type == "inbox"; }

// Decides which of the two passes a folder gets, and whether flags without CONDSTORE are read from
// UID 1 or from the window's lower bound. Any other type, or none, means the incremental pass.
bool is_reconcile_policy_folder(const Folder& folder) {
  if (!folder.folder_type) return false;
  const auto& t = *folder.folder_type;
  return t == "sent" || t == "junk" || t == "drafts" || t == "archive" || t == "trash";
}

// Looks for the attribute names anywhere in the stored flags text, ignoring case, so "\Noselect"
// matches whatever surrounds it. A folder without flags counts as selectable.
bool is_unselectable(const Folder& folder) {
  if (!folder.flags) return false;
  const std::string lower = ascii::lower(*folder.flags);
  return lower.find("noselect") != std::string::npos || lower.find("nonexistent") != std::string::npos;
}

// The values are positional and must follow the field order of HeaderSaveOptions. The third is
// true only for an INBOX that already has a cursor, so a first fill does not set it.
headers::HeaderSaveOptions incremental_save_options(const Folder& folder, std::int64_t cursor) {
  return {cursor, headers::collects_recipients(folder), cursor > 0 && is_inbox(folder), false};
}

// Chooses how to fetch from the number of UIDs between cursor and UIDNEXT. With a cursor of 100,
// UIDNEXT 101 means nothing new, and UIDNEXT 105 spans 101 to 104, four UIDs, which go in one
// fetch if the chunk size is at least four. Wider gaps are listed first, as is everything when
// UIDNEXT is missing. A cursor of 0 with a known UIDNEXT is never listed.
RangePlan plan_range(std::int64_t cursor, std::optional<std::uint32_t> uid_next) {
  if (!uid_next) return RangePlan::listed;
  if (static_cast<std::int64_t>(*uid_next) <= cursor + 1) return RangePlan::nothing_new;
  if (cursor > 0 && static_cast<std::int64_t>(*uid_next) - (cursor + 1) > static_cast<std::int64_t>(kNewUidChunk)) {
    return RangePlan::listed;
  }
  return RangePlan::one_fetch;
}

// The database column is a signed 64-bit integer while the server's value is unsigned; without the
// cap a value above the signed maximum would turn negative and compare as older than everything.
std::int64_t cap_modseq(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// With nothing stored there is no point to ask changes from, so the server's value only becomes
// the baseline. With 50 stored, a server value of 50 or less needs no work and 51 asks for
// changes. When the server gives no value, changes are asked for too, since nothing shows the
// flags to be current.
FlagAction flag_action(bool condstore, std::optional<std::int64_t> stored, std::optional<std::uint64_t> server) {
  if (!condstore) return FlagAction::none;
  if (!stored) return server && cap_modseq(*server) > 0 ? FlagAction::store_initial : FlagAction::none;
  if (server && cap_modseq(*server) <= *stored) return FlagAction::none;
  return FlagAction::fetch_changes;
}

asio::awaitable<std::expected<void, SyncError>> commit_flag_watermark(db::pool::PoolHandle pool, std::string folder_id,
                                                                      std::int64_t value,
                                                                      std::optional<rt::CancellationToken> token) {
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto written = co_await state::update_highest_modseq(std::move(pool), std::move(folder_id), value);
  if (!written) co_return storage_error(written.error());
  co_return std::expected<void, SyncError>{};
}

// Brings the flags of stored mail in line with the server and returns how many messages changed.
// With CONDSTORE only changes since the stored watermark are read; without it the flags of a whole
// UID range are.
asio::awaitable<std::expected<std::size_t, SyncError>> converge_folder_flags(
    client::ImapSession& session, db::pool::PoolHandle pool, Folder folder, std::optional<rt::CancellationToken> token,
    client::MailboxStatus status, bool condstore) {
  auto stored = co_await state::get_highest_modseq(pool, folder.id);
  if (!stored) co_return storage_error(stored.error());
  if (!condstore) {
    // Without CONDSTORE nothing else converges the flags of stored mail: read them over the removal window.
    auto local = co_await mail::storage::folder_uids(pool, folder.id);
    if (!local) co_return storage_error(local.error());
    // Nothing stored means no flags to correct; the return also guards front() below, which needs
    // at least one element.
    if (local->empty()) co_return std::size_t{0};
    std::int64_t lower = 1;
    if (!is_reconcile_policy_folder(folder)) {
      auto oldest = co_await state::get_sync_oldest_uid(pool, folder.id);
      if (!oldest) co_return storage_error(oldest.error());
      std::optional<std::int64_t> uid_next;
      if (status.uid_next) uid_next = *status.uid_next;
      lower = reconcile::inbox_window_lower_bound(local->front(), oldest->value_or(0), uid_next);
    }
    if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
    auto flags = co_await client::fetch_flags(session, std::to_string(lower) + ":*");
    if (!flags) co_return std::unexpected(SyncError::protocol(flags.error()));
    auto changed = co_await mail::flag_sync::apply_flag_updates(pool, folder.id, std::move(*flags));
    if (changed > 0) logging::info(kTarget, "[Sync/Flags] folder={} {}건 플래그 수렴 (FLAGS {}:*)", folder.name, changed, lower);
    co_return changed;
  }
  switch (flag_action(condstore, *stored, status.highest_modseq)) {
    case FlagAction::none:
      co_return std::size_t{0};
    case FlagAction::store_initial: {
      // The value is present here, because flag_action chooses store_initial only when the server
      // sent one above 0.
      const auto initial = cap_modseq(*status.highest_modseq);
      auto written = co_await commit_flag_watermark(pool, folder.id, initial, token);
      if (!written) co_return std::unexpected(written.error());
      logging::debug(kTarget, "[Sync/Flags] folder={} HIGHESTMODSEQ 초기 저장: {} (다음 sync 부터 CHANGEDSINCE)",
                     folder.name, initial);
      co_return std::size_t{0};
    }
    case FlagAction::fetch_changes:
      break;
  }
  const auto since = static_cast<std::uint64_t>(**stored);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto updates = co_await client::fetch_flags_changed_since(session, "1:*", since);
  if (!updates) co_return std::unexpected(SyncError::protocol(updates.error()));
  if (updates->empty()) co_return std::size_t{0};
  auto applied = co_await mail::flag_sync::apply_flag_updates_condstore(pool, folder.id, std::move(*updates), since);
  // The watermark is written after the updates were applied and only when it moved forward. In the
  // other order, a failure between the two steps would skip those changes for good, as
  // CHANGEDSINCE would no longer return them.
  if (applied.watermark > since) {
    auto written = co_await commit_flag_watermark(pool, folder.id, cap_modseq(applied.watermark), token);
    if (!written) co_return std::unexpected(written.error());
  }
  if (applied.changed > 0) {
    logging::info(kTarget, "[Sync/Flags] folder={} {}건 플래그 수렴 (CHANGEDSINCE {})", folder.name, applied.changed,
                  since);
  }
  co_return applied.changed;
}

namespace {

asio::awaitable<std::expected<PassResult, SyncError>> sync_single_folder_in_place(
    std::string account_id, std::optional<rt::CancellationToken> token, client::ImapSession& session,
    const ImapSyncProvider& provider, Folder folder) {
  const auto& pool = provider.pool();
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  if (is_unselectable(folder)) {
    // Selecting it would only fail, every round.
    logging::debug(kTarget, "[Sync] folder={} 선택 불가 폴더 — 건너뜀", folder.name);
    co_return PassResult{};
  }
  // Capabilities come before SELECT because they decide whether CONDSTORE is requested. From here
  // on the flag returned by the selection counts, since the fallback may have selected without it.
  auto caps = co_await client::resolve_caps(session, account_id);
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  const rt::CancellationToken* raw_token = token ? &*token : nullptr;
  auto selected = co_await client::select_folder_with_condstore_fallback(session, folder.full_path, caps.condstore,
                                                                         raw_token);
  if (!selected) co_return std::unexpected(headers::recovery_sync_error(selected.error()));
  const auto status = selected->first;
  const bool condstore = selected->second;
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  auto generation = co_await check_uidvalidity_change(pool, folder, status.uid_validity, token);
  if (!generation) co_return std::unexpected(generation.error());

  auto converged = co_await converge_folder_flags(session, pool, folder, token, status, condstore);
  // Badges depend on the flags, so they are refreshed only when a flag changed.
  if (converged && *converged > 0) {
    (void)co_await state::refresh_folder_badges(pool, folder.id);
  } else if (!converged) {
    if (converged.error().kind == provider::SyncErrorKind::Cancelled) co_return std::unexpected(converged.error());
    const auto text = converged.error().text();
    // A server past the bounds of an answer is not a flag step that can be passed over: the folder fails.
    if (mail::imap_client::over_answer_bounds(text)) co_return std::unexpected(converged.error());
    if (mail::imap_client::poisons_session(text)) {
      logging::warn(kTarget, "[Sync/Flags] folder={} 플래그 수렴이 세션을 오염 — 폴더 중단: {}", folder.name, text);
      // Returned as a value with the poisoned mark and the cause, so the caller learns that the
      // session is spent; nothing more is sent over it for this folder.
      co_return PassResult{0, true, converged.error()};
    }
    logging::warn(kTarget, "[Sync/Flags] folder={} 플래그 수렴 실패 (격리, 계속): {}", folder.name, text);
  }

  std::expected<PassResult, SyncError> path;
  if (is_reconcile_policy_folder(folder)) {
    path = co_await sync_reconcile_policy_folder(pool, account_id, folder, session, status, token);
  } else {
    path = co_await sync_incremental_folder(pool, account_id, folder, session, status, token);
  }
  if (!path) co_return std::unexpected(path.error());
  PassResult result = *path;

  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  std::optional<std::int64_t> uid_next;
  if (status.uid_next) uid_next = *status.uid_next;
  std::int64_t total = status.exists;
  // With EXISTS 900 and 300 UIDs stored, the total becomes 300. If the stored UIDs cannot be read,
  // the announced count stands.
  if (!status.uid_next) {
    // Nothing bounds the count a server without UIDNEXT announces but the messages it has listed to this pass.
    auto listed = co_await mail::storage::folder_uids(pool, folder.id);
    if (listed) total = std::min<std::int64_t>(total, static_cast<std::int64_t>(listed->size()));
  }
  auto written = co_await state::update_folder_status(pool, folder.id, total, uid_next);
  if (!written) co_return storage_error(written.error());
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());

  // Body prefetch is an extra: its failures are logged and never fail the pass, whose headers and
  // counts are already stored.
  if (result.session_poisoned) {
    logging::warn(kTarget, "[AutoBody] folder={} 세션 오염 — 본문 자동 fetch 생략", folder.name);
  } else {
    auto candidates = co_await recent_body_candidates(pool, folder.id);
    if (!candidates) {
      logging::warn(kTarget, "[AutoBody] folder={} 본문 자동 fetch 실패 (격리, 계속): {}", folder.name,
                    candidates.error());
    } else if (!candidates->empty()) {
      logging::debug(kTarget, "[AutoBody] 최근 {}일 본문 fetch 대상: {}건 account={} folder={}", 3, candidates->size(),
                     account_id, folder.id);
      auto batch = co_await body::fetch_bodies_for(status.uid_validity, session, pool, account_id, folder.id,
                                                   std::move(*candidates), {}, token);
      // A plain assignment loses nothing, as this branch runs only while the mark is still false.
      result.session_poisoned = batch.session_poisoned;
      if (batch.fetched > 0) logging::info(kTarget, "[AutoBody] folder={}, {}건 본문 자동 fetch", folder.name, batch.fetched);
    }
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  co_return result;
}

}  // namespace

// Public entry: runs the whole pass on the session's own strand, so that its work does not
// interleave with other work queued there. Session and provider are held by reference and must
// outlive the awaited pass; the other arguments are moved into it.
asio::awaitable<std::expected<PassResult, SyncError>> sync_single_folder_with_session(
    std::string account_id, std::optional<rt::CancellationToken> token, client::ImapSession& session,
    const ImapSyncProvider& provider, Folder folder) {
  auto strand = session.executor();
  auto in_place = sync_single_folder_in_place(std::move(account_id), std::move(token), session, provider,
                                              std::move(folder));
  auto pass = co_await client::run_on_session_strand(std::move(strand), std::move(in_place));
  co_return pass;
}

}  // namespace brimlet::sync::imap_provider::folder_sync

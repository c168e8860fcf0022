/*
 * Brings the local INBOX up to date over an open session, one pass per call, while holding the
 * folder's lock. A pass checks that session and database share a UIDVALIDITY, saves the headers
 * above the last UID and moves the cursor, then fetches bodies, syncs flags and reconciles the
 * window. Once the outcome is marked `unusable`, the later steps that would use the session are
 * skipped. Failures up to the header fetch are returned as error texts; those in flags or
 * reconciling are logged, and the outcome is still returned.
 */
#include "mail/idle/incremental_fetch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "logging/log.h"
#include "mail/idle/inbox.h"
#include "mail/imap_client/frame.h"
#include "mail/storage/folders.h"
#include "mail/storage/sync_state.h"
#include "sync/sync_error.h"

namespace brimlet::mail::idle {

namespace {

// What a flag sync reports to fetch_locked: `unusable` stops further use of the session, `changed`
// asks for another badge refresh and event. Both stay false when nothing changed, and also after a
// failure that left the session fit.
struct FlagStep {
  bool unusable = false;
  bool changed = false;
};

asio::awaitable<FlagStep> sync_flags_condstore(FetchContext& ctx, const std::string& inbox_id, std::int64_t max_uid) {
  FlagStep step;
  auto& nb = *ctx.neighbours;
  auto stored = co_await storage::sync_state::get_highest_modseq(ctx.pool, inbox_id);
  // A missing, unreadable or negative stored value becomes 0. Mod-sequences are positive, so the
  // request then covers every message in the range.
  const std::uint64_t stored_modseq =
      stored && stored->has_value() ? static_cast<std::uint64_t>(std::max<std::int64_t>(**stored, 0)) : 0;
  const std::string range = fmt::format("1:{}", max_uid);
  auto changes = co_await imap_client::fetch_flags_changed_since(*ctx.session, range, stored_modseq);
  if (!changes) {
    // A fallback would send another command over the same session, so it is tried only when the
    // error left that session usable.
    if (imap_client::poisons_session(changes.error())) {
      logging::warn(kIdleTarget, "[IDLE] 플래그 fetch 세션 오염 — fallback 생략: {}", changes.error());
      step.unusable = true;
      co_return step;
    }
    logging::warn(kIdleTarget, "[IDLE] CHANGEDSINCE fetch 거절 — 일반 fetch fallback: {}", changes.error());
    // The server may refuse CHANGEDSINCE yet still answer a plain fetch. This path does not store
    // a new mod-sequence, so the next pass asks from the same point.
    auto flags = co_await imap_client::fetch_flags(*ctx.session, range);
    if (!flags) {
      step.unusable = imap_client::poisons_session(flags.error());
      logging::warn(kIdleTarget, "[IDLE] 플래그 fallback 실패: {}", flags.error());
      co_return step;
    }
    auto applied = co_await nb.apply_flag_updates(ctx.pool, inbox_id, std::move(*flags));
    step.changed = applied && *applied > 0;
    co_return step;
  }
  auto applied = co_await nb.apply_flag_updates_condstore(ctx.pool, inbox_id, std::move(*changes), stored_modseq);
  // Leaving before the mark moves means that the same changes are asked for again next time.
  if (!applied) co_return step;
  const auto [rows_changed, highest_seen] = *applied;
  // The mark moves only after the flags were applied, and only upwards. Moved earlier, it would
  // make later passes skip changes that were never stored.
  if (!ctx.cancel.is_cancelled() && highest_seen > stored_modseq) {
    // The column is signed: a value above the largest int64 is stored as that maximum instead of
    // turning negative.
    const auto capped = std::min<std::uint64_t>(highest_seen, std::numeric_limits<std::int64_t>::max());
    (void)co_await storage::sync_state::update_highest_modseq(ctx.pool, inbox_id, static_cast<std::int64_t>(capped));
  }
  if (rows_changed > 0) {
    logging::info(kIdleTarget, "[IDLE] CONDSTORE: {} 메일 플래그 동기화 (CHANGEDSINCE {})", rows_changed,
                  stored_modseq);
    step.changed = true;
  }
  co_return step;
}

asio::awaitable<FlagStep> sync_flags_plain(FetchContext& ctx, const std::string& inbox_id, std::int64_t max_uid) {
  FlagStep step;
  const auto now = ctx.clock->now();
  const auto choice = choose_flag_range(max_uid, *ctx.last_full_flag_sweep, now);
  // The time is kept by the caller behind a pointer, so the next pass sees it. A small mailbox
  // fetched whole counts as a sweep too.
  if (choice.full) *ctx.last_full_flag_sweep = now;
  auto flags = co_await imap_client::fetch_flags(*ctx.session, choice.range);
  if (!flags) {
    step.unusable = imap_client::poisons_session(flags.error());
    logging::error(kIdleTarget, "[IDLE] 플래그 fetch 실패: {}", flags.error());
    co_return step;
  }
  auto applied = co_await ctx.neighbours->apply_flag_updates(ctx.pool, inbox_id, std::move(*flags));
  if (applied && *applied > 0) {
    logging::info(kIdleTarget, "[IDLE] {} 메일 플래그 동기화 ({})", *applied, choice.label());
    step.changed = true;
  }
  co_return step;
}

// Everything after the lock is taken. Returns the outcome; the lock is released by the caller's guard.
asio::awaitable<std::expected<FetchOutcome, std::string>> fetch_locked(FetchContext& ctx, const std::string& inbox_id) {
  auto& nb = *ctx.neighbours;
  FetchOutcome out;

  auto stored_validity = co_await get_db_uid_validity(ctx.pool, ctx.account_id);
  if (!stored_validity) co_return std::unexpected(std::move(stored_validity.error()));
  const std::optional<std::int64_t> session_validity =
      ctx.uid_validity ? std::optional<std::int64_t>(*ctx.uid_validity) : std::nullopt;
  // UIDs mean the same messages only under one UIDVALIDITY, so a value missing on either side
  // counts as a mismatch too. The pass then ends with an outcome marked `unusable`, not with an
  // error.
  if (!session_validity || !*stored_validity || *session_validity != **stored_validity) {
    logging::warn(kIdleTarget, "[IDLE] 세션 세대 {} ≠ DB {} — fetch 없이 재연결: {}", show_optional(session_validity),
                  show_optional(*stored_validity), ctx.account_id);
    out.unusable = true;
    co_return out;
  }

  auto last_uid = co_await storage::sync_state::get_last_uid(ctx.pool, inbox_id);
  if (!last_uid) co_return std::unexpected("last_uid 조회 실패: " + last_uid.error());
  // Read before anything is saved: the badge refreshes measure stored and removed rows against
  // this count.
  auto rows_at_start = co_await storage::sync_state::count_server_rows(ctx.pool, inbox_id);
  if (!rows_at_start) co_return std::unexpected("INBOX 행 수 조회 실패: " + rows_at_start.error());
  std::int64_t server_rows = *rows_at_start;

  // With last UID 41 this asks for 42:*. IMAP ranges have no direction and * is the highest UID,
  // so a server with nothing newer can return message 41 again.
  const std::string range = fmt::format("{}:*", *last_uid + 1);
  auto headers =
      co_await nb.fetch_headers(*ctx.session, ctx.pool, ctx.account_id, inbox_id, range, "idle", ctx.cancel);
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  auto saved = co_await nb.save_fetched_headers(ctx.pool, ctx.account_id, inbox_id, *headers, *last_uid);

  // Follows the save, because a cursor moved first would skip headers that were never stored if
  // the save failed.
  auto committed = co_await nb.commit_cursor_after_save(ctx.pool, inbox_id, saved, ctx.cancel);
  if (!committed) {
    const auto text = committed.error().text();
    // A stopped account gets an empty outcome without arrival candidates. After any other commit
    // failure the pass goes on, and the next one starts again from the old cursor.
    if (sync::provider::is_cancelled_text(text)) {
      logging::debug(kIdleTarget, "[IDLE] 계정 정지 — 커서 커밋과 이후 단계 생략: {}", text);
      co_return FetchOutcome{};
    }
    logging::warn(kIdleTarget, "[IDLE] 증분 커서 커밋 실패 (다음 라운드에서 재시도): {}", text);
  }

  out.candidates = nb.arrival_candidates(saved, ctx.account_id, *last_uid);

  if (saved.saved_count >= 1) {
    logging::info(kIdleTarget, "[IDLE] {} 새 메일 저장 (신착 후보 {}, 기존 행 제외)", saved.saved_count,
                  out.candidates.size());
    auto bodies = choose_body_targets(saved.saved, saved.saved_count);
    std::map<std::uint32_t, std::uint32_t> sizes;
    for (const auto& header : *headers) {
      // A size of 0 stays out of the map, so it is not handed on as if it were a real size.
      if (header.size != 0) sizes[header.uid] = header.size;
    }
    auto [fetched, unusable] = co_await nb.fetch_bodies_for(*ctx.session, ctx.pool, ctx.account_id, inbox_id,
                                                             ctx.uid_validity, bodies.targets, std::move(sizes),
                                                             ctx.cancel);
    out.unusable = out.unusable || unusable;
    if (ctx.cancel.is_cancelled()) co_return out;
    if (fetched > 0 || bodies.carried_over > 0) {
      logging::info(kIdleTarget, "[IDLE] 새 메일 본문 {}건 fetch (스니펫 공급), 다음 sync 로 이월 {}건", fetched,
                    bodies.carried_over);
    }
    // Done before the flag and reconcile steps, so new messages are announced without waiting for
    // them. `server_rows` is updated here and used again by the refresh at the end.
    const bool refreshed =
        co_await refresh_badges_and_emit(ctx.pool, ctx.account_id, inbox_id, ctx.cancel, ctx.app, &server_rows);
    if (!refreshed) co_return out;
  }

  bool changed = false;
  // With last UID 41 and a highest saved UID of 45 this is 45; with nothing saved it stays 41. A
  // result of 0 means there are no UIDs to ask about, and the flag step is skipped.
  const std::int64_t max_uid = std::max(*last_uid, saved.highest_uid.value_or(0));
  if (max_uid >= 1 && !out.unusable) {
    FlagStep step;
    if (ctx.condstore_used) {
      step = co_await sync_flags_condstore(ctx, inbox_id, max_uid);
    } else {
      step = co_await sync_flags_plain(ctx, inbox_id, max_uid);
    }
    out.unusable = out.unusable || step.unusable;
    changed = step.changed;
  }

  if (!out.unusable) {
    auto folders = co_await storage::list_folders(ctx.pool, ctx.account_id);
    std::optional<storage::Folder> inbox;
    if (folders) {
      for (auto& folder : *folders) {
        if (folder.id == inbox_id) inbox = std::move(folder);
      }
    }
    // A failed folder listing or a row that has gone leaves this empty; reconciling is then
    // skipped without an error.
    if (inbox) {
      auto report =
          co_await nb.reconcile_inbox_window(*ctx.session, ctx.pool, ctx.account_id, std::move(*inbox), ctx.cancel);
      if (!report) {
        if (report.error().kind == SyncError::Kind::Cancelled) {
          logging::debug(kIdleTarget, "[IDLE] INBOX reconcile 취소 account={}", ctx.account_id);
          co_return out;
        }
        const auto text = report.error().text();
        // A plain assignment is enough, since this block is entered only while the mark is still
        // false.
        out.unusable = imap_client::poisons_session(text);
        logging::warn(kIdleTarget, "[IDLE] INBOX reconcile 실패 (격리, 계속): {}", text);
      } else if (*report && ((*report)->stale_removed > 0 || (*report)->missing_added > 0)) {
        logging::info(kIdleTarget, "[IDLE] INBOX reconcile: stale -{}건, 누락 +{}건", (*report)->stale_removed,
                      (*report)->missing_added);
        changed = true;
      }
    }
  }

  // Covers flag changes and reconciled rows, which came after the first refresh. Its result does
  // not matter, as nothing follows it.
  if (changed) {
    const bool refreshed =
        co_await refresh_badges_and_emit(ctx.pool, ctx.account_id, inbox_id, ctx.cancel, ctx.app, &server_rows);
    (void)refreshed;
  }
  co_return out;
}

}  // namespace

// The context is taken by value, so it lives in this coroutine across its suspensions while
// fetch_locked works on a reference to it.
asio::awaitable<std::expected<FetchOutcome, std::string>> incremental_fetch_with_context(FetchContext ctx) {
  auto inbox_id = co_await get_inbox_id(ctx.pool, ctx.account_id);
  if (!inbox_id) co_return std::unexpected(std::move(inbox_id.error()));

  // Held for the whole pass, so that no other holder of this folder's lock can work between
  // reading the last UID and committing the cursor. Declared before the guard, `lock` is destroyed
  // after it.
  auto lock = ctx.neighbours->folder_sync_lock(ctx.account_id, *inbox_id);
  auto guard = co_await lock->lock_for(kFolderLockLimit, *ctx.clock);
  // Running out of time here is no error: the caller gets an empty outcome and the session has not
  // been touched.
  if (!guard) {
    logging::warn(kIdleTarget,
                  "[IDLE] folder lock 대기 120초 초과 — 다른 sync 진행 중, 이번 incremental fetch skip ({})",
                  ctx.account_id);
    co_return FetchOutcome{};
  }
  co_return co_await fetch_locked(ctx, *inbox_id);
}

}  // namespace brimlet::mail::idle

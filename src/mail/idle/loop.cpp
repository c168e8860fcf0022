/*
 * Keeps an account's mail session going through nested coroutines that hand the session down by
 * value. idle_loop() fills a Loop and awaits run(), which throttles and connects; open_and_serve()
 * selects the INBOX and brings the stored state in line with the server; wait_cycles() then
 * alternates between IDLE and fetch passes. A SessionEnd travels back up to tell run() how to go
 * on, and by then the session is finished. What must outlive a session, such as the exit reason
 * and whether the next pass counts as a retry, sits in Loop's fields and has to be set before
 * returning.
 */
#include "mail/idle/loop.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "mail/idle/idle_command.h"
#include "mail/idle/inbox.h"
#include "mail/idle/incremental_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/storage/sync_state.h"
#include "rt/select.h"
#include "rt/task.h"
#include "sync/catalogue_signal.h"
#include "sync/sync_error.h"

namespace brimlet::mail::idle {

namespace {

using imap_client::ImapSession;

// How a session's life ended, as the outer loop sees it.
enum class SessionEnd {
  EndLoop,       // the session is already logged out or dropped
  ReconnectNow,  // start the next pass at once (the not-counted flag says whether it counts)
  FailureSleep,  // the session is dropped; sleep 30 s, then the next pass (counted)
};

// Lives in idle_loop()'s coroutine frame for the whole run, while sessions come and go inside it.
// Its member coroutines work through `this`, so they must be awaited there, not spawned to run
// beyond that frame.
struct Loop {
  explicit Loop(platform::AppHandle handle) : app(std::move(handle)) {}

  platform::AppHandle app;
  std::string account_id;
  db::pool::PoolHandle pool;
  rt::CancellationToken cancel;
  std::shared_ptr<ReconnectSignal> signal;
  std::shared_ptr<IdleNeighbours> nb;
  rt::Clock* clock = nullptr;

  // Filled by run() before the connect, so a counted pass leaves an entry whether or not it
  // succeeds.
  FailureWindow window;
  // One-shot: set where a reconnect was asked for or the stream merely ended, and cleared by run()
  // as it skips the count for the next connect.
  bool not_counted = false;
  std::optional<rt::Clock::time_point> last_full_flag_sweep;
  // Stays Other on cancellation and changes for a permanent auth failure or a server without IDLE;
  // the manager uses it to decide whether a later request may restart the task.
  IdleExit exit = IdleExit::Other;

  asio::awaitable<IdleExit> run();

 private:
  // False when the loop must end (cancelled during the sleep).
  asio::awaitable<bool> failure_sleep(rt::Clock::duration duration);
  asio::awaitable<SessionEnd> open_and_serve(ImapSession session);
  asio::awaitable<SessionEnd> wait_cycles(ImapSession session, rt::Clock::time_point session_start,
                                          bool condstore_used, std::optional<std::uint32_t> uid_validity);
  asio::awaitable<void> publish_idle_round(std::vector<ArrivalCandidate> candidates);
};

asio::awaitable<void> logout_quietly(ImapSession session) { (void)co_await imap_client::logout(std::move(session)); }

// Ends the current wait (by cancelling `stop`) on a reconnect wake-up or the task's cancellation.
asio::awaitable<void> watch_wait(rt::CancellationToken stop, rt::CancellationToken cancel,
                                 std::shared_ptr<ReconnectSignal> signal) {
  (void)co_await rt::select(signal->notify.notified(), cancel.cancelled());
  stop.cancel();
}

asio::awaitable<bool> Loop::failure_sleep(rt::Clock::duration duration) {
  // Awaited into a named value: GCC 12 mis-compiles a co_await in a switch or if condition.
  const auto outcome = co_await cancellable_sleep(duration, cancel, *signal, *clock);
  switch (outcome) {
    case SleepOutcome::Cancelled: co_return false;
    case SleepOutcome::ReconnectRequested: not_counted = true; co_return true;
    case SleepOutcome::Elapsed: co_return true;
  }
  co_return true;
}

asio::awaitable<IdleExit> Loop::run() {
  logging::info(kIdleTarget, "[IDLE] 루프 시작: {}", account_id);
  for (;;) {
    if (cancel.is_cancelled()) break;

    // Not counted as a retry: nothing was tried yet.
    const bool has_inbox = co_await wait_for_inbox_row(pool, account_id, cancel, *signal, sync::catalogue::written());
    if (!has_inbox) break;

    if (window.backoff_due(clock->now())) {
      logging::warn(kIdleTarget, "[IDLE] 과도 재시도 감지, {}초 백오프", kBackoffPause.count());
      const auto paused = co_await cancellable_sleep(kBackoffPause, cancel, *signal, *clock);
      if (paused == SleepOutcome::Cancelled) break;
      // Cleared even when a request cut the pause short; the old entries could otherwise trigger
      // the pause again on the very next pass.
      window.clear();
      if (paused == SleepOutcome::ReconnectRequested) {
        not_counted = true;
        continue;
      }
    }

    if (not_counted) {
      // Reset before connecting, so the exemption covers a single attempt: after a request the
      // first connect is not recorded, but if it fails and the sleep runs out, the second one is.
      not_counted = false;
      logging::debug(kIdleTarget, "[IDLE] 재연결 요청/스트림 종료에 의한 재접속 — 재시도 상한 미집계: {}", account_id);
    } else {
      window.record(clock->now());
    }

    auto session = co_await nb->connect(pool, account_id);
    if (!session) {
      const auto text = session.error().text();
      if (session.error().kind == SyncError::Kind::Auth) {
        logging::error(kIdleTarget, "[IDLE] 영구 인증 실패 — 재시도 없이 루프 종료: {}", session.error().message);
        exit = IdleExit::Auth;
        imap_caps::forget(account_id);
        (void)app.emit_all("oauth_reauth_required", nlohmann::json(account_id));
        break;
      }
      logging::error(kIdleTarget, "[IDLE] IMAP 연결 실패 (window 내 {}회째) account={}: {}", window.size(), account_id,
                     text);
      // Text that reads like an auth refusal, but comes without the Auth kind, is not final: the
      // loop goes on after a pause of its own.
      const auto pause = nb->is_auth_failure_message(text) ? kAuthFailureSleep : kFailureSleep;
      const bool go_on = co_await failure_sleep(pause);
      if (!go_on) break;
      continue;
    }

    const auto end = co_await open_and_serve(std::move(*session));
    if (end == SessionEnd::EndLoop) break;
    if (end == SessionEnd::FailureSleep) {
      const bool go_on = co_await failure_sleep(kFailureSleep);
      if (!go_on) break;
    }
  }
  logging::info(kIdleTarget, "[IDLE] 루프 완전 종료: {} (사유={})", account_id, exit_name(exit));
  co_return exit;
}

asio::awaitable<SessionEnd> Loop::open_and_serve(ImapSession session) {
  const auto caps = co_await imap_client::resolve_caps(session, account_id);
  auto selected = co_await imap_client::select_folder_with_condstore_fallback(session, "INBOX", caps.condstore,
                                                                               &cancel);
  // A cancelled select takes the FailureSleep path as well: cancellable_sleep() sees the cancelled
  // token, failure_sleep() returns false and run() breaks out.
  if (!selected) {
    if (sync::provider::is_cancelled_text(selected.error())) {
      logging::debug(kIdleTarget, "[IDLE] INBOX 선택 중 취소: {}", selected.error());
    } else {
      logging::error(kIdleTarget, "[IDLE] INBOX 선택 실패: {}", selected.error());
    }
    co_return SessionEnd::FailureSleep;
  }
  const auto [status, condstore_used] = *selected;
  const auto session_start = clock->now();

  if (status.uid_validity) {
    auto stored = co_await get_db_uid_validity(pool, account_id);
    // A failed read skips the sync; an empty stored value or a differing one runs it. With 7
    // stored, a server value of 7 goes straight on and 9 resyncs. Widening to 64 bits keeps large
    // unsigned values positive in the comparison.
    if (stored && (!*stored || **stored != static_cast<std::int64_t>(*status.uid_validity))) {
      // An INBOX no sync has listed yet has no stored generation: taking the server's is no change.
      if (*stored)
        logging::warn(kIdleTarget, "[IDLE] UIDVALIDITY 변경: DB={}, 서버={} — INBOX full sync 수행", **stored,
                      *status.uid_validity);
      else
        logging::info(kIdleTarget, "[IDLE] INBOX UIDVALIDITY 첫 확인: 서버={} — INBOX full sync 수행",
                      *status.uid_validity);
      // Works through the pool and the neighbours, not on this session, which stays open meanwhile
      // and goes on if the sync succeeds. On failure the session is given up, and the next pass
      // compares the stored value again.
      auto synced = co_await full_sync_inbox(pool, account_id, cancel, *nb);
      if (!synced) {
        if (sync::provider::is_cancelled_text(synced.error())) {
          logging::debug(kIdleTarget, "[IDLE] full sync 취소 account={}", account_id);
          co_await logout_quietly(std::move(session));
          co_return SessionEnd::EndLoop;
        }
        logging::error(kIdleTarget, "[IDLE] full sync 실패 — 재연결: {}", synced.error());
        co_await logout_quietly(std::move(session));
        co_return SessionEnd::FailureSleep;
      }
    }
    auto inbox_id = co_await get_inbox_id(pool, account_id);
    if (inbox_id) {
      if (cancel.is_cancelled()) {
        co_await logout_quietly(std::move(session));
        co_return SessionEnd::EndLoop;
      }
      const std::optional<std::int64_t> uid_next =
          status.uid_next ? std::optional<std::int64_t>(*status.uid_next) : std::nullopt;
      (void)co_await storage::sync_state::update_folder_status(pool, *inbox_id, status.exists, uid_next);
      // The seed is for a folder with no stored value. An existing one is left alone, because
      // changes after it may not have been fetched yet.
      auto modseq = co_await storage::sync_state::get_highest_modseq(pool, *inbox_id);
      if (!modseq) {
        // Storing the server's value after a failed read could mark changes never fetched as seen.
        logging::warn(kIdleTarget, "[IDLE] HIGHESTMODSEQ 조회 실패 — seed 생략(미수신 변경 확정 방지): {}",
                      modseq.error());
      } else if (!*modseq && condstore_used && status.highest_modseq && *status.highest_modseq > 0) {
        // The server's value is unsigned and the stored one signed: 2^63 is clamped to
        // 9223372036854775807, where a bare cast would turn negative.
        const auto seed = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*status.highest_modseq, std::numeric_limits<std::int64_t>::max()));
        (void)co_await storage::sync_state::update_highest_modseq(pool, *inbox_id, seed);
        logging::debug(kIdleTarget, "[IDLE] HIGHESTMODSEQ 초기 저장: {}", seed);
      }
    }
  }

  logging::info(kIdleTarget, "[IDLE] INBOX 연결 성공 (CONDSTORE={}): {}", condstore_used ? "true" : "false",
                account_id);
  // Done once for a session and ahead of the IDLE check, so accounts whose server lacks IDLE get
  // it too before their loop ends.
  nb->kick_op_queue(pool, account_id);
  nb->retry_unreachable_sends(pool, account_id, app);

  if (!caps.idle) {
    logging::info(kIdleTarget, "[IDLE] 서버 IDLE 미지원 — IDLE 미시작, 주기 sync 폴링만: {}", account_id);
    co_await logout_quietly(std::move(session));
    // With this exit on record the manager answers Skip to a reconnect request and false to a
    // restart after authentication.
    exit = IdleExit::Unsupported;
    co_return SessionEnd::EndLoop;
  }
  co_return co_await wait_cycles(std::move(session), session_start, condstore_used, status.uid_validity);
}

// Owns the session until it returns. The loop comes round again in two cases: a session judged
// fresh enough to keep, and a fetch round that asked for no reconnect. The other paths return,
// either after a logout or by letting the session be destroyed with this frame.
asio::awaitable<SessionEnd> Loop::wait_cycles(ImapSession session, rt::Clock::time_point session_start,
                                              bool condstore_used, std::optional<std::uint32_t> uid_validity) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A. Before entering IDLE: a stored wake-up is discarded, the flag decides.
    const bool cancelled = cancel.is_cancelled();
    // Picks up requests that came while fetching or publishing. The stored wake-up has to go as
    // well: left in place, it would make watch_wait() end the coming wait at once.
    const bool requested = signal->take_request();
    (void)signal->notify.try_notified();
    switch (decide_before_idle(cancelled, requested, clock->now() - session_start)) {
      case BeforeIdle::EndLoop:
        logging::info(kIdleTarget, "[IDLE] 취소 감지 — IDLE 재진입 중단: {}", account_id);
        co_await logout_quietly(std::move(session));
        co_return SessionEnd::EndLoop;
      case BeforeIdle::Reconnect:
        logging::info(kIdleTarget, "[IDLE] 재연결 요청(대기 밖 도착) — 새 세션: {}", account_id);
        (void)co_await imap_client::noop(session);
        not_counted = true;
        co_return SessionEnd::ReconnectNow;
      case BeforeIdle::EnterIdle: break;
    }

    // B. Enter IDLE.
    auto run = co_await start_idle(session);
    if (!run) {
      logging::error(kIdleTarget, "[IDLE] init 실패: {}", run.error());
      co_return SessionEnd::FailureSleep;
    }

    // C. Wait for the server, the limit, or the watcher (a reconnect request or the cancellation).
    rt::CancellationToken stop;
    // The watcher gets its own copies of the tokens and the signal, so it does not depend on this
    // frame. `stop` is new for this wait, so an earlier wait's cancel cannot end it.
    auto watcher = rt::spawn(executor, watch_wait(stop, cancel, signal));
    std::string wait_error;
    const auto outcome = co_await wait_idle(session, *run, kIdleWaitLimit, stop, wait_error);

    // D. Leave IDLE.
    const auto limit = done_limit(outcome);
    std::string done_error;
    const auto done = co_await done_idle(session, *run, limit, done_error);
    // Unless aborted, a watcher that has not woken would stay pending on the signal through later
    // waits, next to the newer ones.
    watcher.abort();
    if (done == DoneResult::Failed) logging::error(kIdleTarget, "[IDLE] done 실패: {}", done_error);
    if (done == DoneResult::TimedOut) logging::error(kIdleTarget, "[IDLE] done 타임아웃 ({}s) — 재연결", limit.count());

    // E. React.
    WaitEnd end;
    end.outcome = outcome;
    end.done = done;
    end.cancelled = cancel.is_cancelled();
    // The flag is taken when the wait was interrupted and otherwise left set. If server data ends
    // the wait just as a request arrives, the fetch runs first and the request is still there for
    // step A.
    end.requested = outcome == WaitOutcome::Interrupted ? signal->take_request() : false;
    end.age = clock->now() - session_start;
    switch (decide_after_wait(end)) {
      case AfterWait::EndLoopDropped: co_return SessionEnd::EndLoop;
      case AfterWait::ReconnectUncountedDropped: not_counted = true; co_return SessionEnd::ReconnectNow;
      case AfterWait::FailureSleepDropped:
        if (done == DoneResult::Completed) logging::error(kIdleTarget, "[IDLE] 에러: {}", wait_error);
        co_return SessionEnd::FailureSleep;
      case AfterWait::ReconnectCountedLogout:
        logging::debug(kIdleTarget, "[IDLE] 12분 타이머 → 재연결: {}", account_id);
        co_await logout_quietly(std::move(session));
        co_return SessionEnd::ReconnectNow;
      case AfterWait::EndLoopLogout:
        logging::info(kIdleTarget, "[IDLE] 외부 중단: {}", account_id);
        co_await logout_quietly(std::move(session));
        co_return SessionEnd::EndLoop;
      case AfterWait::KeepSession:
        logging::info(kIdleTarget, "[IDLE] 신선한 세션 유지 (연결 {}s): {}",
                      std::chrono::duration_cast<std::chrono::seconds>(end.age).count(), account_id);
        continue;
      case AfterWait::ReconnectRequested:
      case AfterWait::ReconnectStreamEnded:
        if (end.requested) {
          logging::info(kIdleTarget, "[IDLE] 재연결 요청 — 새 세션: {}", account_id);
        } else {
          logging::info(kIdleTarget, "[IDLE] 스트림 종료(EOF) — 재접속: {}", account_id);
        }
        (void)co_await imap_client::noop(session);
        not_counted = true;
        co_return SessionEnd::ReconnectNow;
      case AfterWait::Fetch: break;
    }

    // F. Fetch passes.
    logging::info(kIdleTarget, "[IDLE] 새 데이터 감지: {}", account_id);
    (void)drain_mailbox_changes(session);
    // Collected across the passes so that the round is published as one batch, even if a later
    // pass fails.
    std::vector<ArrivalCandidate> candidates;
    bool reconnect_needed = false;
    // `pass` is 0 for the first fetch and 1 for an extra one, which lets decide_after_pass() tell
    // them apart. Mailbox changes were drained just above, so what shows up after a pass came in
    // while it ran.
    for (int pass = 0;;) {
      FetchContext context;
      context.account_id = account_id;
      context.pool = pool;
      context.session = &session;
      context.app = &app;
      context.condstore_used = condstore_used;
      context.uid_validity = uid_validity;
      context.cancel = cancel;
      context.last_full_flag_sweep = &last_full_flag_sweep;
      context.neighbours = nb.get();
      context.clock = clock;
      auto fetched = co_await incremental_fetch_with_context(std::move(context));
      PassEnd pass_end;
      pass_end.pass = pass;
      if (!fetched) {
        pass_end.error = fetched.error();
      } else {
        pass_end.unusable = fetched->unusable;
        for (auto& candidate : fetched->candidates) candidates.push_back(std::move(candidate));
        if (!pass_end.unusable) pass_end.saw_mailbox_change = drain_mailbox_changes(session);
      }
      const auto [after, note] = decide_after_pass(pass_end);
      switch (note) {
        case PassNote::Cancelled: logging::debug(kIdleTarget, "[IDLE] 증분 fetch 취소: {}", *pass_end.error); break;
        case PassNote::Poisoned:
          logging::warn(kIdleTarget, "[IDLE] 증분 fetch 세션 오염 — 재연결: {}", *pass_end.error);
          break;
        case PassNote::Failed: logging::error(kIdleTarget, "[IDLE] 증분 fetch 실패: {}", *pass_end.error); break;
        case PassNote::Unusable:
          logging::warn(kIdleTarget, "[IDLE] 본문 fetch 타임아웃으로 세션 오염 — 재연결: {}", account_id);
          break;
        case PassNote::None: break;
      }
      if (after == AfterPass::AnotherPass) {
        logging::info(kIdleTarget, "[IDLE] fetch 중 EXISTS/EXPUNGE 관측 — 증분 fetch 1회 추가: {}", account_id);
        pass = 1;
        continue;
      }
      reconnect_needed = after == AfterPass::PublishReconnect;
      break;
    }

    // G. Publish, then idle again or reconnect.
    co_await publish_idle_round(std::move(candidates));
    if (reconnect_needed) co_return SessionEnd::FailureSleep;
  }
}

asio::awaitable<void> Loop::publish_idle_round(std::vector<ArrivalCandidate> candidates) {
  if (candidates.empty()) co_return;
  auto inbox_id = co_await get_inbox_id(pool, account_id);
  if (!inbox_id) co_return;
  co_await nb->publish_arrivals(pool, app, account_id, *inbox_id, std::move(candidates), cancel);
}

}  // namespace

asio::awaitable<SleepOutcome> cancellable_sleep(rt::Clock::duration duration, rt::CancellationToken cancel,
                                                ReconnectSignal& signal, rt::Clock& clock) {
  const auto woke = co_await rt::select(cancel.cancelled(), signal.notify.notified(), clock.sleep_for(duration));
  // Asked of the token, not of the branch that woke, so a cancellation that coincides with a
  // request or the timeout wins.
  if (cancel.is_cancelled()) co_return SleepOutcome::Cancelled;
  // Index 1 is the notification, by argument order in the select. A wake-up stored just as the
  // timer ran out still counts as a request.
  if (woke[1] || signal.notify.try_notified()) {
    (void)signal.take_request();
    // The flag is taken along with the wake-up; otherwise step A of the next session would see the
    // same request and reconnect once more.
    co_return SleepOutcome::ReconnectRequested;
  }
  co_return SleepOutcome::Elapsed;
}

// Failures leave as text, and open_and_serve() tells a cancellation from a real failure by running
// is_cancelled_text() on it, so changes to the wording here bear on that test.
asio::awaitable<std::expected<void, std::string>> full_sync_inbox(db::pool::PoolHandle pool, std::string account_id,
                                                                  rt::CancellationToken cancel,
                                                                  IdleNeighbours& neighbours) {
  if (cancel.is_cancelled()) co_return std::unexpected(sync::provider::SyncError::account_stopped().text());
  auto inbox_id = co_await get_inbox_id(pool, account_id);
  if (!inbox_id) co_return std::unexpected(std::move(inbox_id.error()));
  auto synced = co_await neighbours.sync_folder(pool, account_id, *inbox_id, cancel);
  if (!synced) co_return std::unexpected("full sync 실패: " + synced.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<IdleExit> idle_loop(platform::AppHandle app, std::string account_id, db::pool::PoolHandle pool,
                                    rt::CancellationToken cancel, std::shared_ptr<ReconnectSignal> signal,
                                    IdleLoopDeps deps) {
  Loop loop(std::move(app));
  loop.account_id = std::move(account_id);
  loop.pool = std::move(pool);
  loop.cancel = std::move(cancel);
  loop.signal = std::move(signal);
  // Each dependency falls back on its own, so a test can replace just the clock. A clock passed in
  // is not owned and must outlive the loop.
  loop.nb = deps.neighbours ? std::move(deps.neighbours) : installed_neighbours();
  loop.clock = deps.clock ? deps.clock : &rt::system_clock();
  co_return co_await loop.run();
}

}  // namespace brimlet::mail::idle

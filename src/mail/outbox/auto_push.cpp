/*
 * Schedules one delayed upload per draft and runs it as a detached task. The shared push book
 * links the two halves: scheduling sets a pending mark, and the task clears it once its wait is
 * over, then rechecks the draft and picks the Gmail or IMAP path. An in-flight guard travels with
 * the task and is let go during the wait.
 */
#include "mail/outbox/auto_push.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/draft_rows.h"
#include "mail/outbox/gmail_draft_push.h"
#include "mail/outbox/imap_draft_push.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// A failed connection or query counts as "no", so the push is skipped rather than tried on unknown
// state.
asio::awaitable<bool> still_pushable(db::pool::PoolHandle pool, const std::string& account_id,
                                     const std::string& message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ? AND account_id = ? AND is_draft = 1 AND " +
      std::string(kPushableDraft) + ")";
  auto found = db::query_bool(conn->get(), sql, message_id, account_id);
  co_return found && *found;
}

// Takes its arguments by value because the task outlives the call that scheduled it.
asio::awaitable<void> run_auto_push(InFlightGuard in_flight, std::optional<platform::AppHandle> app,
                                    db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  auto& book = draft_push_book();
  auto& clock = book.clock();
  rt::Clock::duration delay{0};
  if (auto last = book.last_push(message_id)) {
    const auto now = clock.now();
    // A last push that lies in the future counts as just made, which gives the full wait instead
    // of a negative elapsed time. A push a quarter of the interval ago leaves three quarters to
    // wait; a draft with no recorded push goes at once.
    const auto elapsed = now > *last ? now - *last : rt::Clock::duration{0};
    if (elapsed < kAutoPushInterval) delay = kAutoPushInterval - elapsed;
  }
  logging::info(kTarget, "[draft-push] 자동 업로드 예약 msg={} delay_ms={}", message_id,
                std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  if (delay > rt::Clock::duration{0}) {
    // A draft waiting out its quiet period does not hold up quitting.
    in_flight.release();
    co_await clock.sleep_for(delay);
    // Taken again before any work, so the checks and the upload count as in flight.
    in_flight.reacquire();
  }
  // Cleared before the checks and the upload, so an autosave that lands during them can schedule a
  // new task. Clearing it later would drop that request; clearing it here also covers each early
  // return below.
  book.clear_auto_push_pending(message_id);

  // The draft may have been sent, deleted or edited during the wait, so the conditions are read
  // now and not taken from the time of scheduling.
  const bool eligible = co_await still_pushable(pool, account_id, message_id);
  if (!eligible) {
    logging::info(kTarget, "[draft-push] 예약 시점에 대상 아님 — 건너뜀 msg={}", message_id);
    co_return;
  }
  const bool small = co_await draft_under_auto_push_limit(pool, message_id);
  if (!small) {
    logging::info(kTarget, "[draft-push] 예약 시점에 20MB 이상 — 건너뜀 msg={}", message_id);
    co_return;
  }
  auto missing = co_await draft_missing_attachments(pool, message_id);
  if (!missing.empty()) {
    logging::info(kTarget, "[draft-push] 예약 시점에 첨부 원본 없음 {}건 — 건너뜀 msg={}", missing.size(), message_id);
    emit_draft_push_skipped(account_id, message_id, missing);
    co_return;
  }
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  std::expected<void, std::string> pushed;
  if (gmail) {
    pushed = co_await push_gmail_draft(pool, account_id, message_id);
  } else {
    pushed = co_await push_imap_draft(pool, account_id, message_id);
  }
  if (pushed) {
    // The change event goes out only after a successful push and only with an app handle; a
    // failure is just logged.
    if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json{{"message_id", message_id}});
  } else {
    logging::warn(kTarget, "[draft-push] 자동 업로드 실패 msg={} (sweep 재시도): {}", message_id, pushed.error());
  }
}

}  // namespace

void schedule_auto_draft_push(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                              std::string account_id, std::string message_id) {
  // Marks and tests in one call. Once it returns true the task has to run, since the task is what
  // clears the mark.
  if (!draft_push_book().mark_auto_push_pending(message_id)) {
    logging::info(kTarget, "[draft-push] 자동 업로드 이미 예약됨 — 건너뜀 msg={}", message_id);
    return;
  }
  // Counted before the task starts, so the push is pending from the moment the command answers.
  InFlightGuard in_flight;
  rt::spawn_detached(run_auto_push(std::move(in_flight), std::move(app), std::move(pool), std::move(account_id),
                                   std::move(message_id)),
                     "draft auto push");
}

}  // namespace brimlet::mail::outbox

/*
 * Runs the account's Google calendar synchronisation as a detached task, framed by a started and a
 * completed event. The starter returns at once, so the outcome is visible only through those
 * events and the log.
 */
#include "commands/calendar/gmail_push.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/locks.h"
#include "sync/neighbours.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kGmailPushLog = "brimlet_desktop_lib::commands::calendar::gmail_push";

asio::awaitable<void> gmail_push_run(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                     std::string account_id) {
  auto token = sync::locks::account_cancel_token(account_id);
  nlohmann::ordered_json started{{"account_id", account_id}, {"trigger", "gmail_push"}};
  if (app) (void)app->emit_all("calendar:auto_sync_started", started);
  auto google_calendar = sync::neighbours::get().google_calendar;
  auto ran = co_await google_calendar(pool, account_id, app, token);
  // An event Google did not take is no completed push, however well the pull went.
  const bool pushed = ran && ran->unpushed == 0;
  // Sent before the failure check below, so a failed run also closes its started event. A run that
  // leaves 2 events unpushed reports ok false, yet still goes on to the change notice, as its pull
  // may have altered rows.
  nlohmann::ordered_json completed{{"account_id", account_id}, {"trigger", "gmail_push"}, {"ok", pushed}};
  if (app) (void)app->emit_all("calendar:auto_sync_completed", completed);
  if (!ran) {
    logging::warn(kGmailPushLog, "[gmail_push] sync 실패 (dirty 유지, 다음 tick 재시도): account={} {}", account_id,
                  ran.error());
    co_return;
  }
  logging::info(kGmailPushLog, "[gmail_push] push+pull 완료: account={} 캘린더 {} 이벤트 {}", account_id,
                ran->collections, ran->items);
  if (app) platform::emit_scoped_on_handle_with(*app, "calendar", account_id, nlohmann::ordered_json::object());
}

}  // namespace

// Arguments are moved into the coroutine, which outlives this call and so must own them.
void spawn_gmail_push(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id) {
  rt::spawn_detached(gmail_push_run(std::move(pool), std::move(app), std::move(account_id)), "spawn gmail_push");
}

}  // namespace brimlet::commands::calendar

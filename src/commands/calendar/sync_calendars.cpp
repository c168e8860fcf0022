// The manual sync of one account's calendars and task lists: the Google passes one after the other, or the
// settings pulls and then the CalDAV pass in manual mode; the counts and a summary line come back. The CalDAV
// branch answers within one request limit and a few seconds: a pass still running then goes on in the background
// and the answer names what it had not reached. A sync asked for while a pass waits for its turn joins that pass.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/user_passes.h"
#include "calendar/google_sync/pass.h"
#include "calendar/google_tasks_sync/pass.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/targets.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/calendar_folder_commands.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/todo_rows.h"
#include "commands/dav_sync_failure.h"
#include "error/failure_kind.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "settings/sync_hooks.h"
#include "sync/locks.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kManualSyncLog = "brimlet_desktop_lib::commands::calendar::sync_calendars";

// `unreadable`: the server's members the pass could not read (their stored copies kept, read again by later passes);
// `unreached`: what the pass had not reached when the answer was due (it goes on in the background).
nlohmann::ordered_json sync_summary(std::string_view lead, std::uint64_t calendars, std::int64_t events,
                                    std::int64_t todos, const std::vector<std::string>& unreadable = {},
                                    const std::vector<std::string>& unreached = {}) {
  std::string message = fmt::format("{}{} calendars, {} events, {} todos", lead, calendars, events, todos);
  if (!unreadable.empty()) message += fmt::format(", {} unreadable resources", unreadable.size());
  if (!unreached.empty())
    message += fmt::format("; not reached yet, going on in the background: {}", fmt::join(unreached, ", "));
  return nlohmann::ordered_json{{"calendars_synced", calendars},
                                {"events_synced", events},
                                {"todos_synced", todos},
                                {"unreadable_resources", unreadable},
                                {"unreached", unreached},
                                {"message", std::move(message)}};
}

// The page hears of a pull that failed as of every failed sync; a stop of the account is no failure.
void tell_pull_failed(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                      std::string_view kind, const std::string& error) {
  if (app && error.find("sync.cancelled:") == std::string::npos)
    emit_calendar_sync_failed(*app, account_id, kind, "pull", caldav::errors::no_answer(error));
}

asio::awaitable<Checked<nlohmann::ordered_json>> sync_google_calendars(db::pool::PoolHandle pool,
                                                                       std::optional<platform::AppHandle> app,
                                                                       std::string account_id,
                                                                       rt::CancellationToken token) {
  auto calendars = co_await brimlet::calendar::google_sync::sync_all(account_id, app, pool, token);
  emit_calendar_changed(app, account_id);
  if (!calendars) tell_pull_failed(app, account_id, "calendar", calendars.error());
  auto tasks = co_await brimlet::calendar::google_tasks_sync::sync_all(account_id, app, pool, token);
  std::int64_t todos = 0;
  if (tasks) {
    logging::info(kManualSyncLog, "[IPC] sync_calendars Google Tasks: 목록 {} 할일 {}", tasks->lists, tasks->todos);
    todos = static_cast<std::int64_t>(tasks->todos);
  } else {
    logging::warn(kManualSyncLog, "[IPC] sync_calendars Google Tasks sync 실패 (격리): {}", tasks.error());
    tell_pull_failed(app, account_id, "todo", tasks.error());
  }
  emit_todo_changed(app, account_id);
  emit_calendar_changed(app, account_id);
  // A server that refused or garbled a read is a network failure, not a fault of the core; the calendars' failure
  // is answered before the task lists'.
  if (!calendars) co_return std::unexpected(error::from_keyed_failure(calendars.error()));
  if (!tasks) co_return std::unexpected(error::from_keyed_failure(tasks.error()));
  co_return sync_summary("google sync completed: ", calendars->calendars,
                         static_cast<std::int64_t>(calendars->events), todos);
}

using PassResult = std::expected<brimlet::calendar::sync::CalendarSyncSummary, caldav::errors::DavFailure>;

caldav::UserPasses<PassResult>& user_passes() {
  static auto* passes = new caldav::UserPasses<PassResult>;
  return *passes;
}

// The CalDAV branch whole, as it runs on after the answer when the server is slow: settings pulls, the pass, its
// change events and the settings pushes it asks for.
asio::awaitable<PassResult> caldav_sync_and_tell(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::string account_id, rt::CancellationToken token,
                                                 std::shared_ptr<caldav::PassProgress> progress) {
  const std::string settings_step = "synced settings";
  progress->reaching(settings_step);
  const auto& hooks = settings::sync_hooks::current();
  if (hooks.run_pull) {
    auto pulled = co_await hooks.run_pull(account_id);
    if (!pulled)
      logging::warn(kManualSyncLog, "[IPC] sync_calendars settings pull 실패 — sync 계속: {}", pulled.error().message);
  } else {
    logging::warn(kManualSyncLog, "[IPC] sync_calendars settings pull 실패 — sync 계속: settings sync not installed");
  }
  if (hooks.sub_pull) {
    auto pulled = co_await hooks.sub_pull(pool, account_id);
    if (!pulled)
      logging::warn(kManualSyncLog, "[IPC] sync_calendars 서브 settings pull 실패 — sync 계속: account={} {}",
                    account_id, pulled.error().message);
  } else {
    logging::warn(kManualSyncLog,
                  "[IPC] sync_calendars 서브 settings pull 실패 — sync 계속: account={} settings sync not installed",
                  account_id);
  }
  progress->reached(settings_step);

  auto pass = co_await brimlet::calendar::sync::sync_all(pool, account_id, app, token,
                                                         brimlet::calendar::sync::PushScanMode::Manual, progress);
  emit_calendar_changed(app, account_id);
  emit_todo_changed(app, account_id);
  if (app) platform::emit_scoped_on_handle_with(*app, "settings", std::nullopt, nlohmann::ordered_json::object());
  if (hooks.queue_push_for_main) hooks.queue_push_for_main(account_id, "calendar/sync_calendars");
  if (pass && pass->targets_changed) {
    std::vector<std::string> keys;  // the location decides which lists a sub account pushes
    co_await brimlet::calendar::sync::targets::queue_sync_targets_push_for(pool, account_id, "calendar/sync_calendars",
                                                                           std::move(keys));
  }
  if (!pass) {
    // A pull the server refused is answered as the failure it is, and told to the page as a sync failure; what
    // the store held before stays.
    const bool stopped = pass.error().text.find("sync.cancelled:") != std::string::npos;
    if (app && !stopped) emit_calendar_sync_failed(*app, account_id, "calendar", "pull", pass.error());
  }
  co_return pass;
}

}  // namespace

asio::awaitable<Checked<nlohmann::ordered_json>> sync_calendars(db::pool::PoolHandle pool,
                                                                std::optional<platform::AppHandle> app,
                                                                std::string account_id) {
  logging::info(kManualSyncLog, "[IPC] sync_calendars account_id={}", account_id);
  // An account that is not there has nothing to sync: told as such, not as a pass that found no calendars.
  auto known = co_await ensure_account_known(pool, account_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto token = sync::locks::account_cancel_token(account_id);
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto synced = co_await sync_google_calendars(pool, std::move(app), std::move(account_id), std::move(token));
    co_return synced;
  }

  // A pass that still waits for its turn stands for this press too; else one is queued behind the one under way.
  const auto run = [pool, app, account_id, token](std::shared_ptr<caldav::PassProgress> progress) {
    return caldav_sync_and_tell(pool, app, account_id, token, std::move(progress));
  };
  auto pass_run = user_passes().join(account_id, run, "user calendar sync");
  const auto& progress = pass_run->progress();
  auto joined = co_await pass_run->result_within(caldav::user_sync_answer_bound());
  if (!joined) {
    // The pass goes on; what it pulled so far is shown now, the rest when it ends.
    emit_calendar_changed(app, account_id);
    emit_todo_changed(app, account_id);
    const auto so_far = progress->snapshot();
    logging::warn(kManualSyncLog, "[IPC] sync_calendars 응답 한도 도달 — 백그라운드 계속: account={} 미도달={}", account_id,
                  fmt::join(so_far.unreached, ", "));
    co_return sync_summary("sync going on: ", so_far.collections, so_far.first, so_far.second, {}, so_far.unreached);
  }
  if (!*joined)
    co_return std::unexpected(error::IpcError::internal(std::string(error::kUnknownKey)));
  auto pass = std::move(**joined);
  if (!pass) co_return std::unexpected(failed_sync_answer(pass.error().text, progress->snapshot()));
  // A re-push the server still holds goes on after the pass: named as not reached yet.
  co_return sync_summary("sync completed: ", pass->calendars, pass->events, pass->todos, pass->unreadable,
                         progress->snapshot().unreached);
}

}  // namespace brimlet::commands::calendar

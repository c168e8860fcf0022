#include "commands/calendar/calendar_folder_commands.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "calendar/exceptions.h"
#include "calendar/invitations/notifications.h"
#include "calendar/models_json.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "calendar/sync/single_calendar.h"
#include "calendar/sync/targets.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/todo_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kFolderLog = "brimlet_desktop_lib::commands::calendar::folders";
namespace fstore = brimlet::calendar::storage;
namespace targets = brimlet::calendar::sync::targets;

asio::awaitable<void> auto_sync_single(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                       std::string account_id, std::string calendar_id, std::string trigger) {
  logging::info(kFolderLog, "[set_calendar_sync] enable 후 자동 sync 시작 (single): account_id={} calendar_id={}",
                account_id, calendar_id);
  if (app) (void)app->emit_all("calendar:auto_sync_started", nlohmann::ordered_json{{"account_id", account_id},
                                                                                   {"trigger", trigger}});
  auto pulled = co_await brimlet::calendar::sync::sync_single_calendar(pool, calendar_id, app);
  if (app)
    (void)app->emit_all("calendar:auto_sync_completed",
                        nlohmann::ordered_json{{"account_id", account_id}, {"trigger", trigger}, {"ok", pulled.has_value()}});
  if (!pulled) {
    logging::warn(kFolderLog, "[set_calendar_sync] enable 후 자동 sync 실패 (다음 cycle 까지 대기): {}", pulled.error());
    co_return;
  }
  logging::info(kFolderLog, "[set_calendar_sync] enable 후 자동 sync 완료 (single): calendar_id={} events={} todos={}",
                calendar_id, pulled->first, pulled->second);
  emit_calendar_changed(app, account_id);
  emit_todo_changed(app, account_id);
}

}  // namespace

asio::awaitable<Checked<nlohmann::ordered_json>> list_calendars(db::pool::PoolHandle pool, std::string account_id) {
  auto listed = co_await fstore::list_calendars(pool, account_id);
  if (!listed) co_return std::unexpected(keyed_internal(listed.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& calendar : *listed) out.push_back(brimlet::calendar::models::to_json(calendar));
  co_return out;
}

asio::awaitable<Checked<void>> set_calendar_visible(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string calendar_id, bool visible) {
  logging::info(kFolderLog, "[IPC] set_calendar_visible calendar_id={} visible={}", calendar_id, visible);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
  auto written = db::execute(conn->get(), "UPDATE calendars SET is_visible = ?, updated_at = ? WHERE id = ?", visible,
                             fstore::now_text(), calendar_id);
  if (!written) co_return std::unexpected(keyed_internal(written.error().text()));
  auto owner = db::query_texts(conn->get(), "SELECT account_id FROM calendars WHERE id = ?", calendar_id);
  std::optional<std::string> account_id;
  if (owner && !owner->empty()) account_id = owner->front();
  if (app) platform::emit_scoped_on_handle_with(*app, "calendar", account_id, nlohmann::ordered_json::object());
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> set_calendar_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::string calendar_id, bool sync) {
  logging::info(kFolderLog, "[IPC] set_calendar_sync calendar_id={} sync={}", calendar_id, sync);
  auto calendar = co_await fstore::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  if (calendar->calendar_type == "subscription")
    co_return std::unexpected(IpcError::validation("error.calendar.subscription_sync_toggle_not_supported"));
  const bool gmail = co_await account::manager::is_gmail_account(pool, calendar->account_id);
  if (!gmail) {
    auto applied = co_await apply_calendar_sync(pool, std::move(app), std::move(*calendar), sync,
                                                "calendar/set_calendar_sync");
    co_return applied;
  }
  auto stored = co_await fstore::set_calendar_sync(pool, calendar_id, sync);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  emit_calendar_changed(app, calendar->account_id);
  if (sync) spawn_gmail_push(pool, app, calendar->account_id);
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> apply_calendar_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                   brimlet::calendar::models::Calendar calendar, bool enable,
                                                   std::string context) {
  targets::TargetsResult<bool> listed;
  if (enable) {
    listed = co_await targets::add_url_to_sync_targets(pool, calendar.account_id, calendar.calendar_type, calendar.url);
  } else {
    listed = co_await targets::remove_url_from_sync_targets(pool, calendar.account_id, calendar.calendar_type,
                                                            calendar.url);
  }
  if (!listed) co_return std::unexpected(keyed_internal(listed.error()));
  auto stored = co_await fstore::set_calendar_sync(pool, calendar.id, enable);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  emit_calendar_changed(app, calendar.account_id);
  emit_todo_changed(app, calendar.account_id);
  if (*listed) {
    if (app) platform::emit_scoped_on_handle_with(*app, "settings", std::nullopt, nlohmann::ordered_json::object());
    std::vector<std::string> keys;
    if (auto key = targets::sync_targets_key_for(calendar.calendar_type)) keys.push_back(key->second);
    co_await targets::queue_sync_targets_push_for(pool, calendar.account_id, context, std::move(keys));
  }
  if (enable)
    rt::spawn_detached(auto_sync_single(pool, app, calendar.account_id, calendar.id, context), "set_calendar_sync auto");
  co_return Checked<void>{};
}

void install_calendar_sync_switch(std::optional<platform::AppHandle> app) {
  brimlet::calendar::invitations::install_apply_calendar_sync(
      [app](db::pool::PoolHandle pool, std::string calendar_id, bool enable,
            std::string caller) -> asio::awaitable<std::expected<void, error::IpcError>> {
        auto calendar = co_await fstore::get_calendar(pool, calendar_id);
        if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
        auto applied = co_await apply_calendar_sync(pool, app, std::move(*calendar), enable, std::move(caller));
        co_return applied;
      });
}

}  // namespace brimlet::commands::calendar

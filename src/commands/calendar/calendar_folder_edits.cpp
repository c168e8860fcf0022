// Creating, renaming, recolouring and deleting a CalDAV folder: the server is written first and the local row only
// after the server accepted, so a refusal leaves the folder as it was.
#include <nlohmann/json.hpp>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/dav_path.h"
#include "calendar/exceptions.h"
#include "calendar/storage/clock.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/targets.h"
#include "commands/calendar/calendar_folder_commands.h"
#include "commands/calendar/event_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kFolderEditLog = "brimlet_desktop_lib::commands::calendar::folder_edits";
namespace estore = brimlet::calendar::storage;
namespace etargets = brimlet::calendar::sync::targets;

caldav::client::SimpleWebDav folder_dav(const caldav::client::DavCredentials& creds) {
  return caldav::client::SimpleWebDav(creds.email, creds.auth, brimlet::calendar::sync::current_transport()->requests);
}

void emit_folder_and_settings(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  emit_calendar_changed(app, account_id);
  if (app) platform::emit_scoped_on_handle_with(*app, "settings", std::nullopt, nlohmann::ordered_json::object());
}

asio::awaitable<void> push_changed_targets(db::pool::PoolHandle pool, const std::string& account_id,
                                           const std::string& calendar_type, const std::string& context) {
  std::vector<std::string> keys;
  if (auto key = etargets::sync_targets_key_for(calendar_type)) keys.push_back(key->second);
  co_await etargets::queue_sync_targets_push_for(pool, account_id, context, std::move(keys));
}

}  // namespace

Checked<void> ensure_folder_manageable(const brimlet::calendar::models::Calendar& calendar) {
  if (!brimlet::calendar::models::is_read_only_access_level(calendar.access_level)) return {};
  logging::warn(kFolderEditLog, "[IPC] read-only 폴더 수정/삭제 차단: calendar_id={} access_level={}", calendar.id,
                calendar.access_level);
  return std::unexpected(IpcError::validation("error.calendar.read_only_folder_manage_blocked"));
}

asio::awaitable<Checked<std::string>> create_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string account_id,
                                                      brimlet::calendar::requests::CreateCalendarRequest request) {
  logging::info(kFolderEditLog, "[IPC] create_calendar account_id={} name={:?}", account_id, request.name);
  // An unknown account has no credentials either, and that lookup's failure would read as the database's.
  auto known = co_await ensure_account_known(pool, account_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  auto client = co_await caldav::client::DavCalDavClient::connect(creds->base_url, creds->email, creds->auth,
                                                                  brimlet::calendar::sync::current_transport());
  if (!client) co_return std::unexpected(IpcError::network(client.error().text));
  auto home = co_await client->find_home_set();
  if (!home) co_return std::unexpected(IpcError::network(home.error().text));
  std::string collection = *home;
  if (!collection.ends_with('/')) collection += '/';
  collection += estore::new_row_id() + "/";
  const std::string target = caldav::client::resolve_full_url(creds->base_url, collection);
  const std::string stored_url = caldav::dav_path::to_dav_path(target);
  const bool todos = request.component_kind == brimlet::calendar::models::ComponentKind::todo;
  std::vector<std::string> components{todos ? "VTODO" : "VEVENT"};
  const auto dav = folder_dav(*creds);
  auto made = co_await dav.mk_calendar(target, request.name, request.color, std::move(components));
  if (!made) co_return std::unexpected(IpcError::network(made.error().text));

  const std::string id = estore::new_row_id();
  const std::string now = estore::now_text();
  const std::string type = todos ? "todo" : "event";
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto inserted = db::execute(conn->get(),
                                "INSERT INTO calendars (id, account_id, name, color, url, is_visible, is_default, "
                                "calendar_type, created_at, updated_at)\n         VALUES (?, ?, ?, ?, ?, 1, 0, ?, ?, ?)",
                                id, account_id, request.name, request.color, stored_url, type, now, now);
    if (!inserted) co_return std::unexpected(keyed_internal(inserted.error().text()));
  }
  auto listed = co_await etargets::add_url_to_sync_targets(pool, account_id, type, target);
  if (!listed)
    logging::warn(kFolderEditLog, "[IPC] create_calendar sync targets 추가 실패 (DB insert 는 완료): calendar_id={} {}",
                  id, listed.error());
  emit_folder_and_settings(app, account_id);
  const bool targets_changed = listed && *listed;
  if (targets_changed) {
    co_await push_changed_targets(pool, account_id, type, "calendar/create_calendar");
  }
  logging::info(kFolderEditLog, "[IPC] create_calendar 성공: calendar_id={} url={}", id, target);
  co_return id;
}

asio::awaitable<Checked<void>> update_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                               brimlet::calendar::requests::UpdateCalendarRequest request) {
  logging::info(kFolderEditLog, "[IPC] update_calendar id={} name={} color={}", request.id,
                request.name.value_or("None"), request.color.value_or("None"));
  if (!request.name && !request.color) co_return Checked<void>{};
  auto calendar = co_await estore::get_calendar(pool, request.id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto writable = co_await ensure_calendar_writable(pool, calendar->account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto manageable = ensure_folder_manageable(*calendar);
  if (!manageable) co_return std::unexpected(std::move(manageable.error()));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, calendar->account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string url = caldav::client::resolve_full_url(creds->base_url, calendar->url);
  const auto dav = folder_dav(*creds);
  if (request.name) {
    std::string body = caldav::client::build_proppatch_set_body("DAV:", "displayname", *request.name);
    auto renamed = co_await dav.proppatch(url, std::move(body));
    if (!renamed) co_return std::unexpected(IpcError::network(renamed.error().text));
  }
  if (request.color) {
    std::string body =
        caldav::client::build_proppatch_set_body("http://apple.com/ns/ical/", "calendar-color", *request.color);
    auto recoloured = co_await dav.proppatch(url, std::move(body));
    if (!recoloured) co_return std::unexpected(IpcError::network(recoloured.error().text));
  }
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto written = db::execute(conn->get(),
                               "UPDATE calendars\n         SET name = COALESCE(?, name), color = COALESCE(?, color), "
                               "updated_at = ?\n         WHERE id = ?",
                               request.name, request.color, estore::now_text(), request.id);
    if (!written) co_return std::unexpected(keyed_internal(written.error().text()));
  }
  emit_calendar_changed(app, calendar->account_id);
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> delete_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                               std::string calendar_id) {
  logging::info(kFolderEditLog, "[IPC] delete_calendar calendar_id={}", calendar_id);
  auto calendar = co_await estore::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto writable = co_await ensure_calendar_writable(pool, calendar->account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto manageable = ensure_folder_manageable(*calendar);
  if (!manageable) co_return std::unexpected(std::move(manageable.error()));
  if (calendar->is_default) co_return std::unexpected(IpcError::validation("error.calendar.calendar_delete_failed"));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, calendar->account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string url = caldav::client::resolve_full_url(creds->base_url, calendar->url);
  const auto dav = folder_dav(*creds);
  auto gone = co_await dav.delete_force(url);
  if (!gone) {
    logging::warn(kFolderEditLog, "[IPC] 서버 DELETE 실패 — 로컬 폴더 유지: calendar_id={} {}", calendar_id,
                  gone.error());
    co_return std::unexpected(IpcError::network(gone.error().text));
  }
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto removed = db::execute(conn->get(), "DELETE FROM calendars WHERE id = ?", calendar_id);
    if (!removed) co_return std::unexpected(keyed_internal(removed.error().text()));
  }
  auto listed = co_await etargets::remove_url_from_sync_targets(pool, calendar->account_id, calendar->calendar_type,
                                                                calendar->url);
  if (!listed)
    logging::warn(kFolderEditLog, "[IPC] delete_calendar sync targets 제거 실패: calendar_id={} {}", calendar_id,
                  listed.error());
  emit_folder_and_settings(app, calendar->account_id);
  if (listed && *listed)
    co_await push_changed_targets(pool, calendar->account_id, calendar->calendar_type, "calendar/delete_calendar");
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar

#pragma once
// The account's current share notifications as the sharing code reads them from the server, and the switch that
// turns a calendar folder's synchronisation on. Both are reached through installable entries: the notification
// list reads the server unless a test put its own in; until the folder commands install theirs, the switch fails
// with a keyed error and nothing is invented.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::calendar::invitations {

enum class FolderType { Calendar, Todo };
std::string_view label(FolderType type);  // "Calendar", "Todo"

struct CalendarShareNotification {
  bool is_reply = false;
  std::string noti_url;
  FolderType folder_type = FolderType::Calendar;
  std::optional<std::string> uid, href, host_url, organizer, summary, reply_url;
  std::optional<bool> accept;
};

using FetchNotificationsFn = std::function<asio::awaitable<
    std::expected<std::vector<CalendarShareNotification>, error::IpcError>>(db::pool::PoolHandle, std::string)>;
using ApplyCalendarSyncFn = std::function<asio::awaitable<std::expected<void, error::IpcError>>(
    db::pool::PoolHandle, std::string calendar_id, bool enable, std::string caller)>;

asio::awaitable<std::expected<std::vector<CalendarShareNotification>, error::IpcError>> fetch_notifications(
    db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<std::expected<void, error::IpcError>> apply_calendar_sync(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, bool enable,
                                                                         std::string caller);
// nullptr puts the failing default back.
void install_fetch_notifications(FetchNotificationsFn fn);
void install_apply_calendar_sync(ApplyCalendarSyncFn fn);

}  // namespace brimlet::calendar::invitations

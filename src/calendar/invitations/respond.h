#pragma once
// The reply to a calendar-share invitation: the invite-reply to the server, the handled notification removed,
// and on acceptance the account's calendars synchronised at once with the new shared folder switched on, so that
// the shared calendar shows up without further steps.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "caldav/client/dav_http.h"
#include "calendar/invitations/notifications.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::invitations {

// Passed by value into a coroutine: callers name it before the awaiting expression (GCC 12 destroys a braced
// temporary of it there twice, releasing the shared connection once too often), so there is no default argument.
struct RespondTransport {
  std::shared_ptr<const caldav::client::DavConnection> connection = caldav::client::http_client();
  rt::Clock* clock = nullptr;  // the wait before a todo share's sync
};

// JSON null on success.
asio::awaitable<std::expected<std::nullptr_t, error::IpcError>> respond_invitation(
    db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id, std::string noti_url, bool accept,
    RespondTransport transport);

asio::awaitable<std::expected<std::vector<std::string>, std::string>> find_new_share_calendar_ids(
    db::pool::PoolHandle pool, std::string account_id, CalendarShareNotification notification);
asio::awaitable<void> enable_sync_for_new_share(db::pool::PoolHandle pool, std::string account_id,
                                                CalendarShareNotification notification);

}  // namespace brimlet::calendar::invitations

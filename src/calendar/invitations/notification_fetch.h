#pragma once
// The account's share notifications read from its server: the notification collection found from the principal,
// every notification downloaded and read, withdrawn invitations deleted on the server, each record typed as a
// calendar or a task list, the list sorted by notification URL. Nothing is stored locally.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/dav_http.h"
#include "calendar/invitations/notifications.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::calendar::invitations {

std::optional<std::string> non_empty(std::string_view text);

// The reply's folder: the type of the account's calendar whose URL ends with the host URL; Todo otherwise.
asio::awaitable<FolderType> resolve_reply_folder_type(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string host_url);

asio::awaitable<std::expected<std::vector<CalendarShareNotification>, error::IpcError>> fetch_share_notifications(
    db::pool::PoolHandle pool, std::string account_id,
    std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

// {"isReply", "notiUrl", "folderType", then the present ones of "uid", "href", "hostUrl", "organizer", "summary",
// "replyUrl", "accept"} in this order.
nlohmann::ordered_json to_json(const CalendarShareNotification& notification);

}  // namespace brimlet::calendar::invitations

#pragma once
// A shared folder's owner and invitees with their access and answers, asked of the server on every call.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "caldav/client/dav_http.h"
#include "caldav/share_invitees.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::calendar::invitations {

asio::awaitable<std::expected<std::vector<caldav::invitations::CalendarShareInvitee>, error::IpcError>> list_invitees(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_url,
    std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

// {"email", "displayName", "status", "canEdit", "isOwner"} in this order.
nlohmann::ordered_json to_json(const caldav::invitations::CalendarShareInvitee& invitee);

}  // namespace brimlet::calendar::invitations

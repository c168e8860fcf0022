#pragma once
// The guards every sharing request passes first: the account has a CalDAV server and its credentials load, a
// server-given URL lies on the account's own DAV origin (the request carries the account's credentials), and
// organiser addresses compared in one form.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "caldav/client/credentials.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::calendar::invitations {

asio::awaitable<std::expected<caldav::client::DavCredentials, error::IpcError>> load_account_credentials(
    db::pool::PoolHandle pool, std::string account_id);
// Same scheme, host and port, as URLs parse them.
std::expected<void, error::IpcError> assert_same_origin(std::string_view base_url, std::string_view resource_url);
std::string normalize_organizer_email(std::string_view text);

}  // namespace brimlet::calendar::invitations

#pragma once
// The backend access token as the mail-side backend services take it, with a log line under the caller's label
// when there is none.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::mail::zeph_auth {

asio::awaitable<std::expected<std::string, error::IpcError>> zeph_access_token(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string label);

}  // namespace brimlet::mail::zeph_auth

#pragma once
// The check of a search's folder axis, shared by the search, its counts and the bulk actions on a search result:
// a merged scope takes only a role name, a one-account scope only one of that account's folders.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/search/request.h"

namespace brimlet::mail::search {

asio::awaitable<std::expected<void, error::IpcError>> validate_folder_axis(db::pool::PoolHandle pool,
                                                                           SearchAccountScope scope,
                                                                           std::optional<std::string> folder_id,
                                                                           std::string_view command);

}  // namespace brimlet::mail::search

#pragma once
// The sizes the web UI shows before a bulk action: rows of a whole list scope, conversations of a search.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/search/request.h"
#include "mail/search/targets.h"

namespace brimlet::mail::search {

asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_list_scope(db::pool::PoolHandle pool,
                                                                               ListScopeRequest scope);
asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_search_threads(db::pool::PoolHandle pool,
                                                                                   SearchThreadRequest request);

}  // namespace brimlet::mail::search

#pragma once
// The sizes the web UI shows before a bulk action: rows of a whole list scope, conversations of a search.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/search/control.h"
#include "mail/search/query.h"
#include "mail/search/request.h"
#include "mail/search/targets.h"

namespace brimlet::mail::search {

asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_list_scope(db::pool::PoolHandle pool,
                                                                               ListScopeRequest scope);
// `control` may stop the count part-way (an error then).
asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_search_threads(db::pool::PoolHandle pool,
                                                                                   SearchThreadRequest request,
                                                                                   SearchControl control = {});

// The statement behind count_search_threads; binds: the fragments' binds, the scope's, the filter's.
std::string count_search_threads_sql(const SearchScopeSql& scope, const FtsFragments& fts,
                                     const SearchFilters& filters, std::string_view filter_clause);

}  // namespace brimlet::mail::search

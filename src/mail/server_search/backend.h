#pragma once
// Which way an account is searched on its server: Gmail accounts through the Gmail search, the main account
// while it holds a backend session through the backend's mail search service, every other account by IMAP.
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::server_search {

enum class SearchBackend { OpenSearch, GmailApi, Imap };
std::string_view backend_name(SearchBackend backend) noexcept;

namespace backend {
// Never fails: every failure falls back to IMAP with a warning.
asio::awaitable<SearchBackend> resolve_backend(db::pool::PoolHandle pool, std::string account_id);
}  // namespace backend

}  // namespace brimlet::mail::server_search

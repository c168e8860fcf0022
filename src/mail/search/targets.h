#pragma once
// What a bulk action on a whole list or a whole search result touches: its messages, each with the folder it was
// seen in and whether that folder is local-only. Conversations expand into their messages.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/search/request.h"
#include "mail/storage/list_models.h"

namespace brimlet::db {
class Statement;
}

namespace brimlet::mail::search {

struct ListScopeRequest {
  models::ListMessagesRequest list;
  bool thread = false;
};
void from_json(const nlohmann::json& in, ListScopeRequest& out);

struct SearchTarget {
  std::string message_id;
  std::string account_id;
  std::string thread_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> from_addr;
  bool rep_folder_local = false;
  bool operator==(const SearchTarget&) const = default;
};

SearchTarget row_to_search_target(const db::Statement& row);

// Expands a table `reps` (account_id, thread_id, rep_folder) into the conversations' messages.
std::string thread_targets_select(bool whole_thread);

asio::awaitable<std::expected<std::vector<SearchTarget>, error::IpcError>> resolve_list_targets(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, bool thread, bool whole_thread);

struct SearchScopeInput {
  SearchAccountScope scope;
  std::optional<std::string> folder_id;
  std::string query;
  SearchFilters filters;
  std::optional<std::vector<std::string>> server_match_ids;
};

// Failure text: "error.mail.search_failed: " and the database text.
asio::awaitable<std::expected<std::vector<SearchTarget>, std::string>> resolve_search_targets(
    db::pool::PoolHandle pool, SearchScopeInput input, bool whole_thread);

}  // namespace brimlet::mail::search

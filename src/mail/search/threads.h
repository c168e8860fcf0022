#pragma once
// One page of the local search: matching conversations, newest first, each shown through its newest matching
// message, continued by a (date, account, thread) keyset cursor.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/search/control.h"
#include "mail/search/request.h"

namespace brimlet::mail::search {

struct SearchThreadResult {
  std::string thread_id;
  std::string latest_message_id;
  std::string account_id;
  std::optional<std::string> subject, from_addr, from_name, date, preview;
  std::int64_t match_count = 0;
  std::int64_t message_count = 0;
  std::vector<std::string> folder_ids;
  bool has_attachment = false, has_unread = false, has_flagged = false, has_high_priority = false;
  std::optional<std::string> invite_type;
  std::vector<std::string> matched_message_ids;
};

void to_json(nlohmann::ordered_json& out, const SearchThreadResult& result);

inline constexpr std::int64_t kDefaultSearchLimit = 50;
inline constexpr std::int64_t kMaxSearchLimit = 200;
inline constexpr char kThreadCursorSeparator = '\x01';

// The request's page size clamped to 1..200 (50 when absent), with the clamp warning.
std::int64_t search_page_size(const SearchThreadRequest& request);

// Checks the folder axis, builds and runs the page statement; `control` may stop it part-way (an error then).
asio::awaitable<std::expected<std::vector<SearchThreadResult>, error::IpcError>> search_threads_with_server_matches(
    db::pool::PoolHandle pool, SearchThreadRequest request, SearchControl control = {});

}  // namespace brimlet::mail::search

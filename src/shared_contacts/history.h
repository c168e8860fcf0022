#pragma once
// Who changed a shared contact and when, and the contacts that already carry an address or number about to be
// saved; both read only the service.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "shared_contacts/commands.h"

namespace brimlet::shared_contacts::models {

struct SharedContactHistoryEntry {
  std::optional<std::string> provider_display_name;
  std::string provider_email;
  std::optional<std::string> content_diff;
  std::string target_action = "update";
  std::int64_t created_at = 0;
};

nlohmann::ordered_json to_json(const SharedContactHistoryEntry& entry);

}  // namespace brimlet::shared_contacts::models

namespace brimlet::shared_contacts::client {

// The "created_at" forms: integers (text or number), floating forms truncated and saturated, RFC 3339 texts as
// Unix seconds; none for anything else.
std::optional<std::int64_t> read_created_at(const nlohmann::json& value);
// The rows of a history answer, unusable ones dropped (and logged).
std::vector<models::SharedContactHistoryEntry> parse_history(const nlohmann::json& body);
QueryPairs duplicate_query(const std::vector<std::string>& emails, const std::vector<std::string>& phones);

}  // namespace brimlet::shared_contacts::client

namespace brimlet::shared_contacts::commands {

asio::awaitable<Result<std::vector<models::SharedContactHistoryEntry>>> get_shared_contact_history(SharedContactsDeps deps,
                                                                                                 std::string id);
asio::awaitable<Result<std::vector<models::SharedContactListItem>>> find_duplicated_shared_contacts(
    SharedContactsDeps deps, std::vector<std::string> emails, std::vector<std::string> phones);

}  // namespace brimlet::shared_contacts::commands

#pragma once
// The address book's categories: listed from the service (the cache answering while it fails), created, renamed
// and recoloured, deleted; id 0 is the reserved category nobody may change.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "shared_contacts/commands.h"

namespace brimlet::shared_contacts::models {

struct SharedContactCategory {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::string color = "000000";
  std::int64_t item_count = 0;
  bool operator==(const SharedContactCategory&) const = default;
};

nlohmann::ordered_json to_json(const SharedContactCategory& category);

}  // namespace brimlet::shared_contacts::models

namespace brimlet::shared_contacts::client {

std::optional<models::SharedContactCategory> parse_category(const nlohmann::json& value);
// The list answer: "data" as the array, or "data"."data"; any other shape is the empty list.
std::vector<models::SharedContactCategory> parse_category_list(const nlohmann::json& answer);
nlohmann::json update_category_payload(std::int64_t id, const std::string& name, const std::string& color);

}  // namespace brimlet::shared_contacts::client

namespace brimlet::shared_contacts::commands {

Result<std::string> normalize_name(std::string_view typed);
Result<std::string> normalize_color(std::string_view typed);

asio::awaitable<Result<std::vector<models::SharedContactCategory>>> list_shared_contact_categories(SharedContactsDeps deps);
asio::awaitable<Result<models::SharedContactCategory>> create_shared_contact_category(SharedContactsDeps deps,
                                                                                     std::string name, std::string color);
asio::awaitable<Result<models::SharedContactCategory>> update_shared_contact_category(SharedContactsDeps deps,
                                                                                     std::int64_t id, std::string name,
                                                                                     std::string color);
asio::awaitable<Result<void>> delete_shared_contact_category(SharedContactsDeps deps, std::int64_t id);

}  // namespace brimlet::shared_contacts::commands

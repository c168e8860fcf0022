#pragma once
// The shared address book's read commands: bound to the main account (the cache purged when it changed), the
// service asked first, the cache answering details and counts when the service fails.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "shared_contacts/client.h"
#include "shared_contacts/models.h"

namespace brimlet::shared_contacts::commands {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct SharedContactsDeps {
  client::ClientContext client;
  platform::AppHandle app;
  std::string api_base;  // the main API base, for the GraphQL address
};

// The main account's context; a cache bound to another account is emptied first (with its two events).
asio::awaitable<Result<std::optional<models::MainContext>>> ensure_main_and_sync(SharedContactsDeps deps);

// The cache row of a contact value as the service sends it (a detail or a write's answer), under `id`.
models::SharedContactListItem contact_cache_row(const nlohmann::json& value, std::string id);

// The page answer: "items", "total" and "next_offset" while more remain (never when the sum would overflow).
nlohmann::ordered_json page_json(const models::ListPage& page, std::int64_t offset);

asio::awaitable<Result<nlohmann::ordered_json>> list_shared_contacts(SharedContactsDeps deps,
                                                                     models::SharedContactListParams params);
asio::awaitable<Result<std::optional<models::SharedContactDetail>>> get_shared_contact(SharedContactsDeps deps,
                                                                                       std::string id, bool deleted);
asio::awaitable<Result<models::SharedContactCounts>> get_shared_contact_counts(SharedContactsDeps deps);
asio::awaitable<Result<std::optional<models::SharedContactLite>>> shared_contacts_find_by_email_cmd(
    db::pool::PoolHandle pool, std::string email);

}  // namespace brimlet::shared_contacts::commands

#pragma once
// The account's organisation-unit list from the backend, fetched conditionally with the account's own token. A
// 403 means the account's role has no list, which is an answer, not a failure.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "ou_calendar/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::ou_calendar::client {

struct ClientContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> http;
  std::string api_base;  // the main API base, ending in "/v1"
};

struct Fetched {
  std::vector<models::OuListItem> items;
  std::optional<std::string> etag;
};
struct NotModified {};
struct Forbidden {};
using OuFetchOutcome = std::variant<Fetched, NotModified, Forbidden>;

asio::awaitable<std::expected<OuFetchOutcome, error::IpcError>> fetch_ous(ClientContext ctx, std::string account_id,
                                                                          std::optional<std::string> etag);

// The list of an answer body: {"data": {"ou_list": [...]}}; another shape (or an item lacking a key) is an empty
// list, said in `mismatch`.
std::vector<models::OuListItem> read_ou_list(const nlohmann::json& body, std::optional<std::string>* mismatch);

}  // namespace brimlet::ou_calendar::client

#pragma once
// Requests to the shared-contacts service on behalf of the main account: the URL and header frame, the main
// account's context, the single-contact read, the list and counts reads, and the list answer's reader.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "shared_contacts/models.h"

namespace brimlet::platform::http {
class ZephHttpClient;
class Response;
}

namespace brimlet::shared_contacts::client {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct ClientContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> http;
  std::string base;  // the service's origin, no trailing "/"
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// An answer's status and, for a 2xx, its body read as one JSON value (or why it could not be).
struct JsonAnswer {
  int status = 0;
  std::expected<nlohmann::json, std::string> body = std::unexpected(std::string());
};
asio::awaitable<JsonAnswer> read_json_answer(platform::http::Response& response, std::size_t limit);
// The authenticated GET of the request frame, handing back 2xx and the statuses in `passthrough`.
asio::awaitable<Result<JsonAnswer>> frame_get_json(const ClientContext& ctx, const models::MainContext& context,
                                                   std::string url, std::vector<std::uint16_t> passthrough);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex); a blank is "%20".
std::string percent_encode(std::string_view text);
std::string build_url(std::string_view base, std::string_view path, const QueryPairs& pairs);
// `Workspace-Id` then `user-email`, both always present.
std::vector<std::pair<std::string, std::string>> extra_headers(const models::MainContext& context);

asio::awaitable<Result<std::optional<models::MainContext>>> resolve_main_context(db::pool::PoolHandle pool);

// The contact's JSON value (its "data" when the answer has one), none on 404.
asio::awaitable<Result<std::optional<nlohmann::json>>> fetch_contact(ClientContext ctx, models::MainContext context,
                                                                     std::string id, bool deleted);
// The query of a list request, in its order.
QueryPairs list_query(const models::SharedContactListParams& params);
std::string_view list_path(models::SharedContactSection section) noexcept;
asio::awaitable<Result<models::ListPage>> fetch_list(ClientContext ctx, models::MainContext context,
                                                     models::SharedContactListParams params);
asio::awaitable<Result<models::SharedContactCounts>> fetch_counts(ClientContext ctx, models::MainContext context);

// Never fails: unusable members count as total 0 and no items; unusable elements are skipped.
models::ListPage parse_list_response(const nlohmann::json& body);

// The item a list element or a fetched contact makes, with its category ids; none when it has no usable id.
std::optional<std::pair<models::SharedContactListItem, std::vector<std::int64_t>>> read_list_element(
    const nlohmann::json& element);
// The integer "id" of each object of "categories", in order; empty without such an array.
std::vector<std::int64_t> category_ids_of(const nlohmann::json& contact);
// The organisation summary: company, job title and department that are not blank, joined by " · ".
std::optional<std::string> organization_summary(const nlohmann::json& contact);

}  // namespace brimlet::shared_contacts::client

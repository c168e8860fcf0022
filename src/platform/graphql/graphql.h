#pragma once
// GraphQL calls to the backend: one operation sent with the account's token over the client's authenticated
// POST, and the checks of its answer ("errors", "data", a mutation's "ok"). No state between calls.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/ipc_error.h"
#include "platform/http/client.h"

namespace brimlet::platform::graphql {

// Sends {"query": operation, "variables": variables} and gives the answer's "data" member (null included).
// `timeout` defaults to 20 s.
asio::awaitable<std::expected<nlohmann::json, error::IpcError>> post_graphql_authed(
    std::shared_ptr<http::ZephHttpClient> client, std::string url, std::string account_id, std::string token,
    std::string operation, nlohmann::json variables, http::RefreshFn refresh, std::optional<http::Millis> timeout,
    std::uint32_t max_retries, bool idempotent);

// Fails with "error.platform.graphql.errors" when the answer carries an "errors" member, whatever its value.
std::expected<void, error::IpcError> check_graphql_no_errors(const nlohmann::json& answer);

// The errors check, then "ok" under "data" and `path` must be the JSON true.
std::expected<void, error::IpcError> check_graphql_ok(const nlohmann::json& answer, const std::vector<std::string>& path);

// The answer body decoded: its "data", or the failure ("errors" first, then a missing "data").
std::expected<nlohmann::json, error::IpcError> graphql_data(const std::string& body);

}  // namespace brimlet::platform::graphql

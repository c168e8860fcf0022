#pragma once
// The organisation's provisioning configuration of an address, fetched from the backend without a token (it is
// asked before an account exists), with the summary a sign-in needs drawn from its first entry.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/ipc_error.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::models {

struct CheckEmailResult {
  std::string auth_type = "basic";
  std::string provider = "imap";
  std::optional<std::string> service_provider;
  std::optional<std::string> server_host;
  std::optional<std::int64_t> server_port;
  std::optional<std::string> smtp_host;
  std::optional<std::int64_t> smtp_port;
  std::optional<std::string> smtp_security;  // "tls" or "starttls"
  std::optional<std::string> oauth_provider;
  bool operator==(const CheckEmailResult&) const = default;
};

// Keys as the web UI reads them; `smtp_security` is not sent.
nlohmann::ordered_json to_json(const CheckEmailResult& result);

}  // namespace brimlet::auth::models

namespace brimlet::auth::api_client {

// The summary of one configuration entry (defaults for an entry that is not an object).
models::CheckEmailResult summarise_entry(const nlohmann::json& entry);
// Why a parsed answer holds no entry: "error.auth.not_quorvane" for a refusal with a code and a message,
// "error.auth.appconfig_failed" otherwise (both NOT_FOUND).
error::IpcError refusal(const nlohmann::json& document);
// The summary of a parsed answer, or its refusal.
std::expected<models::CheckEmailResult, error::IpcError> summarise_answer(const nlohmann::json& document);

asio::awaitable<std::expected<std::pair<models::CheckEmailResult, nlohmann::json>, error::IpcError>> app_config_full(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string email);
// The backend's verdict on an IMAP login: success, AUTH "error.auth.invalid_credentials", or AUTH
// "error.auth.imap_verify_failed". The password goes only into the request body, never into a log or an error.
struct VerifyImapResponse {
  std::optional<std::int32_t> code;
  std::optional<std::string> message;
};
std::expected<VerifyImapResponse, std::string> parse_verify_imap_response(const std::string& body);
asio::awaitable<std::expected<void, error::IpcError>> verify_imap(std::shared_ptr<platform::http::ZephHttpClient> client,
                                                                  std::string email, std::string password,
                                                                  std::string host, std::int64_t port);

asio::awaitable<std::expected<nlohmann::json, error::IpcError>> app_config_raw(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string email);

}  // namespace brimlet::auth::api_client

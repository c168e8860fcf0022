#pragma once
// One registration on the wire: the backend's public key, the account's description (the payload that is sealed),
// the POST to the registration endpoint and the reading of its answer. Nothing here writes anything.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/rework/crypto.h"
#include "error/ipc_error.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::register_wire {

struct PublicKeyResponse {
  std::string public_key;
  std::string version;
};
// "data" (when present) or the whole answer; "publicKey" and "version" must be strings, and the version one
// usable path segment (not "", "." or "..").
std::expected<PublicKeyResponse, error::IpcError> read_public_key_answer(const nlohmann::json& answer);
asio::awaitable<std::expected<PublicKeyResponse, error::IpcError>> fetch_public_key(
    std::shared_ptr<platform::http::ZephHttpClient> client);

// base + "/auth/register/" + the version percent-encoded as one path segment.
std::string register_url(std::string_view api_base, std::string_view version);

struct RegisterPayload {
  std::string email;
  std::string password;
  std::string ews_uri;
  std::string device_uuid;
  std::string auth_type;
  std::string provider;
  std::string protocol;
  std::optional<std::int64_t> workspace_id;
  std::int64_t app_config_id = 0;
  std::optional<std::string> connection_digest;
  std::optional<std::string> primary_email;
  std::optional<std::string> quorvane_access_token;
};
nlohmann::ordered_json to_json(const RegisterPayload& payload);

struct Kind {
  std::string auth_type, provider, protocol;
};
// From the account's auth_type and provider and the configuration's service provider.
Kind credential_kind(std::string_view account_auth_type, std::string_view account_provider,
                     const std::optional<std::string>& service_provider);

// Member names and the diagnostic members only: token values never reach a log line or an error detail.
std::string safe_body_summary(const nlohmann::json& body);

struct RegisterAnswer {
  int status = 0;
  std::string body;
};
asio::awaitable<std::expected<RegisterAnswer, error::IpcError>> send_register(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string url, crypto::Envelope envelope,
    std::optional<std::string> token, std::string label);

struct RegisterTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none when the answer had no "pRefreshToken"
  std::optional<std::string> connection_digest;
};
error::IpcError register_failed_error(int status, const std::string& body);
std::expected<RegisterTokens, error::IpcError> read_register_answer(const RegisterAnswer& answer);

}  // namespace brimlet::auth::rework::register_wire

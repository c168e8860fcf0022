#pragma once
// The "request" argument of the password sign-in and the re-authentication: a JSON object with snake_case keys,
// or a JSON array of the values in field order. Absent and null optional values are the same.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace brimlet::auth::models {

struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<bool> reauth;
  std::optional<std::string> smtp_password;
};

struct ReauthAccountRequest {
  std::string account_id;
  std::string password;
  std::optional<std::string> smtp_password;
};

// The reader's message naming the field on failure.
std::expected<LoginRequest, std::string> read_login_request(const nlohmann::json& value);
std::expected<ReauthAccountRequest, std::string> read_reauth_request(const nlohmann::json& value);

// {"success", "account_id", "email", "message"} in this order.
nlohmann::ordered_json login_result(const std::string& account_id, const std::string& email, const std::string& message);

}  // namespace brimlet::auth::models

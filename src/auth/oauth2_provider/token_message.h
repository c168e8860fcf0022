#pragma once
// The token message the backend's landing page posts at the end of a web sign-in: the outcome, the provider and
// backend tokens and the signed-in identity. It arrives from outside, so the reader refuses what does not fit the
// record (wrong types, a key written twice, absurd nesting) instead of guessing. No std::expected here: the
// fuzzing build compiles this file with a compiler that lacks it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::auth::oauth2_provider {

struct QuorvaneToken {
  std::optional<std::string> access_token;  // "accessToken"
  std::optional<std::string> token_type;    // "tokenType"
};

struct OAuthTokenParams {
  std::optional<std::string> result;
  std::optional<QuorvaneToken> quorvane;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::int64_t> workspace_id;
  std::optional<std::string> p_access_token;   // "pAccessToken"
  std::optional<std::string> p_refresh_token;  // "pRefreshToken"
  std::optional<std::string> access_token;     // "accessToken"
  std::optional<std::string> refresh_token;    // "refreshToken"
  std::optional<std::string> allowed_scope;    // "allowedScope"
  nlohmann::json expires_on;                   // "expires_on" as sent; null when absent
};

struct OAuthTokenMessage {
  nlohmann::json result;  // null when absent
  std::optional<std::string> function;
  std::optional<OAuthTokenParams> params;
};

// The message from its JSON text; none with `why` naming the fault.
std::optional<OAuthTokenMessage> read_token_message(std::string_view text, std::string& why);

}  // namespace brimlet::auth::oauth2_provider

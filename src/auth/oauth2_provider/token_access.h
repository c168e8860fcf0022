#pragma once
// The landing page's token message as the web sign-in uses it: read (flat or wrapped in "params"), its granted
// scopes decoded, the access token the mail servers take, its lifetime, and the redirect form turned into it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oauth2_provider/token_message.h"
#include "error/ipc_error.h"

namespace brimlet::auth::oauth2_provider {

std::expected<OAuthTokenParams, error::IpcError> parse_token_message(std::string_view text);

// "+" as a blank, then percent escapes; the undecoded text (blanks in) when the bytes are not UTF-8.
std::optional<std::string> decoded_allowed_scope(const OAuthTokenParams& p);
// The suite's nested token, else "pAccessToken", else "accessToken"; presence by key, an empty text wins.
std::optional<std::string> imap_access_token(const OAuthTokenParams& p);
// A lifetime up to ten years, else an absolute time (seconds since the epoch) against `now`.
std::optional<std::uint64_t> expires_in_secs(const OAuthTokenParams& p, std::int64_t now);

std::expected<std::string, error::IpcError> vavi_redirect_to_token_json(std::string_view address);

}  // namespace brimlet::auth::oauth2_provider

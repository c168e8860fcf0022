#pragma once
// The first step of a web sign-in: the backend's landing page says where the user signs in. The base it is asked
// at, the request body, the reading of its answer and the block check are plain functions; the request binds the
// loopback listener first, so that it exists for the whole sign-in.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oauth2/listener.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::auth::oauth2 {

enum class LandingProvider { gmail, quorvane };

// The default base, or `candidate` (an organisation's own server) without trailing "/" and ending in "/v1".
// An organisation's base must be https: anything else is AUTH "error.auth.oauth_config_missing".
std::expected<std::string, error::IpcError> landing_base_from(std::optional<std::string_view> candidate,
                                                             std::string_view default_base);
// The override when not blank, else the applied configuration's AppEnterpriseServerAddr, else the default.
asio::awaitable<std::expected<std::string, error::IpcError>> resolve_landing_base(std::optional<std::string> override_base,
                                                                                  std::string email,
                                                                                  db::pool::PoolHandle pool);

std::string landing_address(std::string_view base, LandingProvider provider);
std::string landing_body(LandingProvider provider, std::string_view email, std::string_view locale);
// A 403 whose body is not JSON: the client's address is blocked.
std::optional<error::IpcError> check_landing_ip_block(int status, std::string_view body);
// The sign-in address of a landing answer, or why there is none.
std::expected<std::string, error::IpcError> read_landing_answer(LandingProvider provider, std::string_view body);
// "hl=en" becomes "hl=<language>" unless the language is empty or "en".
std::string apply_locale_hint(std::string_view address, std::string_view locale);

struct LandingStart {
  OAuthFlowState flow;
  std::string sign_in_address;
};

asio::awaitable<std::expected<LandingStart, error::IpcError>> prepare_gmail_landing_flow(
    LandingProvider provider, std::string email, std::string locale, std::optional<std::string> base_override,
    db::pool::PoolHandle pool);

}  // namespace brimlet::auth::oauth2

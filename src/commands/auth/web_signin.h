#pragma once
// The web sign-in command: Google in the system web-authentication session, the suite in the app's sign-in
// window; the token message checked against the account asked for, then the account and its tokens stored.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::commands::auth {

struct StartOAuthLoginRequest {
  std::string email;
  std::optional<std::string> provider;
  bool sub_add = false;
  bool reauth = false;
};

// An object with snake_case keys or an array of the values in field order; the reader's message on failure.
std::expected<StartOAuthLoginRequest, std::string> read_start_oauth_login_request(const nlohmann::json& value);

bool is_oauth_login_provider_supported(std::string_view provider);

// Google's user-info service (BRIMLET_GOOGLE_USERINFO_URL overrides the host part).
std::string google_userinfo_base();

asio::awaitable<std::expected<nlohmann::ordered_json, error::IpcError>> start_oauth_login(
    std::shared_ptr<const app::AppState> state, platform::AppHandle app, StartOAuthLoginRequest request,
    rt::Clock* clock = nullptr);

}  // namespace brimlet::commands::auth

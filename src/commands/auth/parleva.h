#pragma once
// The messenger (pass-zero) sign-in of a suite account: PKCE authorize, the waiting window, the code by deep link
// or by status polling, the token exchange, the suite user, provisioning and the common sign-in end.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::commands::auth {

struct ParlevaOptions {
  bool reauth = false;
  std::string window = "main";        // the window that asked; focused when the code arrives
  rt::Clock* clock = nullptr;          // none: the system clock
  std::string base;                    // empty: quorvane_oauth_base()
};

asio::awaitable<std::expected<nlohmann::ordered_json, error::IpcError>> start_parleva_login(
    std::shared_ptr<const app::AppState> state, platform::AppHandle app, ParlevaOptions options);

}  // namespace brimlet::commands::auth

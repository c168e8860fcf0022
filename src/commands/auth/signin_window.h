#pragma once
// The suite's web sign-in in the app's own window "oauth-login": the loading page, then the landing page, the
// listener the injected script reports to, and the race of the listener against 120 s and the user closing it.
#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/oauth2/listener.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::commands::auth {

inline constexpr std::string_view kSignInWindowLabel = "oauth-login";
inline constexpr std::string_view kSignInUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
    "Safari/605.1.15";

struct SignInFlags {
  std::shared_ptr<std::atomic<bool>> completion_reached = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> loading_finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sign_in_started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> flow_finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed_by_program = std::make_shared<std::atomic<bool>>(false);
};

// The navigation decision of the sign-in window: the flow's new-window marker goes to the desktop's browser and
// never loads; everything else loads.
bool sign_in_navigation(std::string_view url, std::uint16_t port, std::string_view secret, const SignInFlags& flags);

// Moves the window from the loading page to `address`, asking again when the web view drops the navigation
// silently; it stops once the sign-in page starts, the flow finishes, the window goes or the attempts run out.
// Spawned detached by the route; every wait is on `clock`.
asio::awaitable<void> leave_loading_page(platform::AppHandle app, SignInFlags flags, std::string address, rt::Clock& clock);

asio::awaitable<std::expected<brimlet::auth::oauth2::OAuthCallbackResult, error::IpcError>> run_oauth_webview_flow(
    platform::AppHandle app, brimlet::auth::oauth2::OAuthFlowState flow, std::string sign_in_address,
    std::string locale, rt::Clock& clock);

}  // namespace brimlet::commands::auth

#pragma once
// The pass-zero status of the messenger sign-in: reading one status answer, deciding what it means for the wait
// (a plain function over the answer and the flow's state), and the poller that asks until a decision.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/auth/parleva_waiting.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::commands::auth {

struct StatusResp {
  std::string status;
  std::optional<std::string> redirect_url;
  std::optional<std::string> mfa_start_url;
  std::optional<std::string> change_password_url;
};

// A JSON object with a string "status"; the optional members must be strings or null. The failure names the
// position or the member, never the answer's text.
std::expected<StatusResp, std::string> read_status_resp(std::string_view body);

namespace status_step {
struct KeepPolling {};
struct GotCode {
  std::string code;
};
struct Failed {
  std::string detail;
};
// A further step on the messenger's side (MFA, a required password change): the waiting window must stay.
struct StepRequired {
  std::string status;
  bool has_step_url = false;
};
}  // namespace status_step
using StatusStep = std::variant<status_step::KeepPolling, status_step::GotCode, status_step::Failed,
                                status_step::StepRequired>;

StatusStep decide_status(const StatusResp& answer, std::string_view flow_state);

// The status URL: the base, the path and the launch id as one percent-encoded query value.
std::string status_url(std::string_view base, std::string_view launch_id);

// Sends one status GET; the body text or the transport failure's text.
using StatusFetch = std::function<asio::awaitable<std::expected<std::string, std::string>>()>;

// Polls every 3 s until a code or a failure (AUTH "error.auth.oauth_callback_failed" with the detail): the user
// closed the window, 300 s passed (600 s once a further step was reported), or the status says so.
asio::awaitable<std::expected<std::string, error::IpcError>> poll_rura_dode_status(
    platform::AppHandle app, const RuraDodeWaiting& waiting, std::string flow_state, StatusFetch fetch,
    rt::Clock& clock);

}  // namespace brimlet::commands::auth

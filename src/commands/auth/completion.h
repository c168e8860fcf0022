#pragma once
// The common end of every successful sign-in: onboarding mark, main-account repair, the account-list event, the
// account's services, then two detached tasks under the account's cancellation token (the first synchronisation
// and the backend follow-ups), so that a logout stops them.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::commands::auth {

struct LoginCompletion {
  std::string account_id;
  std::string log_label;   // prefix of the first-sync log lines
  std::string log_suffix;  // appended to the first line of a new account
  std::string_view flow;   // names the sign-in in the follow-up log lines
  bool new_account = false;
  bool repair_main = false;
};

// Fails only when the main-account repair fails.
asio::awaitable<std::expected<void, error::IpcError>> finish_login_success(const app::AppState& state,
                                                                          LoginCompletion completion);

// Registration with the backend, then the settings pull and, for an account with its own identity, signatures
// and sender identities; reported through the log and "auth:rework_restored" / "auth:rework_register_failed".
void spawn_rework_followups(const app::AppState& state, std::string account_id, std::string_view flow);

}  // namespace brimlet::commands::auth

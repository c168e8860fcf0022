#pragma once
// The one seam to the per-account services (sync schedule, IDLE, pooled IMAP sessions, background downloads).
// Those services are not part of this build yet: nothing runs for an account, so starting is a no-op and stopping
// has nothing to wait for. The issue that adds them fills these functions in.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "error/ipc_error.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::account::services {

asio::awaitable<void> start_account_services(const app::AppState& state, std::string account_id);
// Success or INTERNAL "error.account.pim_stop_timeout" when a wait runs out.
asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState& state,
                                                                           std::string account_id);
// Renews the account's runtime state after an onboarding confirmation or a switch turned on.
void revive_account_runtime(const app::AppState& state, const std::string& account_id);
// Mail switched on: IDLE and one round now; off: IDLE, body download and backfill stop.
asio::awaitable<void> set_mail_running(const app::AppState& state, std::string account_id, bool on);
// A calendar, contacts and todo round in the background.
void spawn_pim_sync(const app::AppState& state, const std::string& account_id, const std::string& reason);
// Closes the account's parked IMAP sessions so that none keeps talking to an old server or password.
void drain_idle_sessions(const std::string& account_id);

}  // namespace brimlet::account::services

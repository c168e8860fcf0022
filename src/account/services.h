#pragma once
// The one seam to the per-account services (sync schedule, IDLE, pooled IMAP sessions, background downloads).
// IDLE and the pooled IMAP sessions are wired here; the sync schedule and background downloads are not built yet,
// so for them starting is a no-op and stopping has nothing to wait for.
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
// After a stop that ran out of time: starts the services again, unless there is no main account or the account
// waits for its onboarding confirmation. Never fails to its caller.
asio::awaitable<void> revive_after_stop_timeout(const app::AppState& state, std::string account_id);
// Renews the account's runtime state after an onboarding confirmation or a switch turned on.
void revive_account_runtime(const app::AppState& state, const std::string& account_id);
// Mail switched on: IDLE and one round now; off: IDLE, body download and backfill stop.
asio::awaitable<void> set_mail_running(const app::AppState& state, std::string account_id, bool on);
// A calendar, contacts and todo round in the background.
void spawn_pim_sync(const app::AppState& state, const std::string& account_id, const std::string& reason);
// The first pass after an account is created or reset: its folder catalogue, calendars and address books.
// Failures are logged inside.
asio::awaitable<void> run_initial_discovery_sync(const app::AppState& state, std::string account_id);
// Empties the remote-image caches (best effort; the profile-photo table here, the memory caches once they exist).
asio::awaitable<void> purge_image_caches(const app::AppState& state);
// Closes the account's parked IMAP sessions so that none keeps talking to an old server or password.
void drain_idle_sessions(const std::string& account_id);

}  // namespace brimlet::account::services

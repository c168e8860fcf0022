#pragma once
// The per-account services: sync schedule, IDLE, background body download, metadata backfill, pooled IMAP
// sessions and the runtime state they share (cancellation token, capability cache). Starting revives the runtime
// state first; stopping runs in a fixed order and cancels the account's token before waiting for its syncs.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "error/ipc_error.h"

namespace brimlet::rt {
class Clock;
}

namespace brimlet::app {
struct AppState;
}

namespace brimlet::account::services {

enum class StartIdleOutcome { Started, AlreadyRunning, SkippedMailOff, SkippedGmail, Failed };

asio::awaitable<void> start_account_services(const app::AppState& state, std::string account_id);
// IMAP IDLE unless the account's mail synchronisation is off.
asio::awaitable<StartIdleOutcome> start_account_idle(const app::AppState& state, std::string account_id);
// Starts the schedule with the stored interval (none at 0) when the account has none: an onboarding confirmation
// after a reset revives the account, which must sync periodically again, not only once.
asio::awaitable<void> ensure_schedule(const app::AppState& state, std::string account_id);
// Success or INTERNAL "error.account.pim_stop_timeout" when a wait runs out.
asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState& state,
                                                                           std::string account_id);
// After a stop that ran out of time: starts the services again, unless there is no main account or the account
// waits for its onboarding confirmation. Never fails to its caller.
asio::awaitable<void> revive_after_stop_timeout(const app::AppState& state, std::string account_id);
// The clock of the stop's 10-second wait; none is the system clock. Tests pass a manual one.
void set_stop_wait_clock(rt::Clock* clock);
// Renews the account's runtime state after an onboarding confirmation or a switch turned on.
void revive_account_runtime(const app::AppState& state, const std::string& account_id);
// Mail switched on: IDLE and one round now; off: IDLE, body download and backfill stop.
asio::awaitable<void> set_mail_running(const app::AppState& state, std::string account_id, bool on);
// A calendar, contacts and todo round in the background.
void spawn_pim_sync(const app::AppState& state, const std::string& account_id, const std::string& reason);
// The first pass after an account is created or reset: its folder catalogue, calendars and address books.
// Failures are logged inside.
asio::awaitable<void> run_initial_discovery_sync(const app::AppState& state, std::string account_id);
// Closes the account's parked IMAP sessions so that none keeps talking to an old server or password.
void drain_idle_sessions(const std::string& account_id);

}  // namespace brimlet::account::services

#pragma once
// The one background task the setup hook spawns once the shared state exists: it brings stored data and the
// per-account services into a running state (provisioning refresh under a 3 s limit, onboarding sweep, recovery
// of unfinished sends, operation queues, schedules, IDLE and a first sync per account) and finally starts the
// network watcher with the relay and the reconnect fan-out. Every step is best effort; the task never fails.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/dev_host_repair.h"
#include "rt/clock.h"

namespace brimlet::app {

struct AppState;

// One e-mail's provisioning refresh: the servers the backend's answer names, and why storing the answer failed.
struct ProvisioningRefresh {
  ProvisionedServers servers;
  std::optional<std::string> save_error;
};

// What the boot task needs of subsystems built elsewhere; each default fails with a keyed text, which is logged.
struct BootSeams {
  // The backend's provisioning answer for one e-mail, stored in the cache (fetch and save); the error is the
  // fetch's.
  std::function<asio::awaitable<std::expected<ProvisioningRefresh, std::string>>(std::string email)>
      refresh_app_config;
  // Files of the operation queue's blob folder that no queued operation names.
  std::function<asio::awaitable<std::expected<void, std::string>>()> cleanup_orphan_blobs;
  // One-off refreshes started without waiting: sender identities, and per account the organisation-unit
  // calendars. (The backend registration of the identities the main account owns is the own-identity start-up
  // task's.)
  std::function<asio::awaitable<std::expected<void, std::string>>()> refresh_send_as_all;
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string account_id)> ou_calendar_sync;
  // The network watcher, the relay of its returns to the hub and the hub's fan-out; replaced by tests.
  std::function<void(std::shared_ptr<AppState>)> start_network;
};
BootSeams& boot_seams();

inline constexpr std::chrono::seconds kProvisioningLimit{3};

// `startup_cutoff` is the setup hook's RFC 3339 UTC start time.
asio::awaitable<void> run_boot_task(std::shared_ptr<AppState> state, std::string startup_cutoff,
                                    rt::Clock& clock = rt::system_clock());

// The final exit's stops of IMAP IDLE, the schedules, the background bodies and the backfill, in that order.
void install_sync_exit_seams(const AppState& state);

// The SMTP security correction of OAuth accounts (implicit TLS on 587/25 → STARTTLS) and the refresh of every
// account's provisioning configuration; the boot task bounds both together.
asio::awaitable<void> refresh_all_on_startup(std::shared_ptr<AppState> state);

}  // namespace brimlet::app

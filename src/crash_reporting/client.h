#pragma once
// The crash-report client of the process: configured once at start, before anything that might crash; from then
// on an uncaught exception is sent (with its frames) before the process ends, and a fatal signal leaves a record
// that the next start sends. Nothing leaves the machine unless the user agreed (`device`/`crashReportsEnabled`),
// and everything that leaves passes the scrubbing hooks.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logging/crash_status.h"

namespace brimlet::crash_reporting {

// The build's DSN; the test override BRIMLET_CRASH_REPORT_URL replaces it (a plain-http address allowed there).
inline constexpr const char* kDsnOverrideVariable = "BRIMLET_CRASH_REPORT_URL";
inline constexpr const char* kDebugVariable = "BRIMLET_SENTRY_DEBUG";

struct InitOptions {
  std::string dsn;                          // the build setting
  std::optional<std::string> dsn_override;  // the environment's, when set
  std::string version;                      // the application's
  std::optional<std::string> debug;         // BRIMLET_SENTRY_DEBUG
  std::filesystem::path crash_folder;       // where fatal-signal records wait; empty: none are written
  bool install_hooks = true;                // std::terminate and the fatal signals
};

// "brimlet-desktop@<version>", fixed for the process's lifetime.
std::string release_name(std::string_view version);
// Whether the client's debug output is on: exactly "1".
bool debug_enabled(const std::optional<std::string>& value) noexcept;

// Sets STATUS (active with a usable DSN, failed otherwise) and, when active, starts the sender and installs the
// hooks. Called once.
void init(InitOptions options);
// The same from the environment and the build settings.
void init();

// Whether the user agreed to crash reports: set once the settings are readable and again after each change.
// Turning it on sends the records of earlier crashes; finding it off deletes them unsent.
void set_consent(bool granted);
bool consent() noexcept;

// The process's release, once initialised.
const std::string& release();

// Sends what is queued within `bound` (the exit's 2 s), then stops the sender.
void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(2));

// One warning-level event with the tag "backend_source" (the DAV client's trust-root fallback and the like).
void capture_backend_warning(std::string_view source, std::string_view message);

}  // namespace brimlet::crash_reporting

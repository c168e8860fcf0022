#pragma once
// Start-up diagnostics that help explain a relaunch: who started us, whether that parent still lives, and how
// many instances of the program this user runs.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace brimlet::app {

// A signal-0 probe: true when the process exists (even if it belongs to someone else).
bool process_alive(pid_t pid);

// The processes under `proc_root` (normally /proc) whose command name is `name` and which belong to `uid`.
unsigned count_processes_named(const std::filesystem::path& proc_root, std::string_view name, uid_t uid);

// Logs "[startup] ppid=... parent_alive=... same_bundle_instances=... bundle=None".
void log_relaunch_diagnostics();

}  // namespace brimlet::app

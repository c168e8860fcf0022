/*
 * Probes the parent process and scans the process table, then writes both results in one start-up
 * log line.
 */
#include "app/relaunch_diagnostics.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "logging/log.h"

namespace brimlet::app {

bool process_alive(pid_t pid) {
  // To kill, 0 and negative numbers mean process groups or every process, not one process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

unsigned count_processes_named(const std::filesystem::path& proc_root, std::string_view name, uid_t uid) {
  unsigned count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries are processes; names such as "self" or "meminfo" are passed over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process may end between the listing and this call; it is then skipped.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    // The kernel cuts this name to 15 characters, so a longer `name` would match nothing.
    if (comm && std::getline(comm, command) && command == name) ++count;
  }
  return count;
}

void log_relaunch_diagnostics() {
  pid_t parent = ::getppid();
  // Linux has no application bundle, so the bundle is always absent.
  logging::info("brimlet_desktop_lib::relaunch", "[startup] ppid={} parent_alive={} same_bundle_instances={} bundle={}",
                static_cast<long>(parent), process_alive(parent), count_processes_named("/proc", "brimlet", ::geteuid()),
                "None");
}

}  // namespace brimlet::app

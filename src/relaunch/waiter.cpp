#include "relaunch/waiter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/installed_executable.h"

extern char** environ;

namespace brimlet::relaunch {
namespace {

constexpr int kMaxProbes = 100;

std::mutex g_mutex;
std::vector<std::string> g_args;

std::vector<std::string> relaunch_arguments() {
  std::lock_guard lock(g_mutex);
  return g_args;
}

std::vector<char*> as_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The waiter runs in a process group of its own with the null device on its standard streams, so that it
// survives this process and its terminal.
std::expected<void, std::string> spawn_waiter(const std::filesystem::path& exe, pid_t old_pid) {
  std::vector<std::string> args{exe.string(), std::string(kWaiterArg), std::to_string(old_pid)};
  auto run_args = relaunch_arguments();
  if (run_args.empty()) run_args.push_back(exe.string());
  args.insert(args.end(), run_args.begin(), run_args.end());
  auto argv = as_argv(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = 0;
  int rc = posix_spawn(&child, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return {};
}

}  // namespace

void set_relaunch_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_mutex);
  if (g_args.empty()) g_args = std::move(args);
}

std::expected<void, std::string> start_waiter() {
  const auto exe = platform::installed_executable();
  if (exe.empty()) return std::unexpected(std::string("the installed executable is not known"));
  return spawn_waiter(exe, ::getpid());
}

bool wait_for_exit(const std::function<bool()>& alive, const std::function<void()>& pause) {
  for (int probes = 0; alive(); ++probes) {
    if (probes >= kMaxProbes) return false;
    pause();
  }
  return true;
}

int run_waiter(std::span<const std::string> args) {
  if (args.size() < 2) return 1;
  pid_t old_pid = 0;
  try {
    old_pid = static_cast<pid_t>(std::stol(args[0]));
  } catch (const std::exception&) {
    return 1;
  }
  if (old_pid <= 0) return 1;
  const bool gone = wait_for_exit([old_pid] { return ::kill(old_pid, 0) == 0; },
                                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  // Without a desktop to show an alert on, a process that outlives the wait leaves the new run to the user.
  if (!gone) return 0;
  std::vector<std::string> run_args(args.begin() + 1, args.end());
  const auto exe = platform::installed_executable();
  if (exe.empty()) return 1;
  auto argv = as_argv(run_args);
  ::execv(exe.c_str(), argv.data());
  return 1;
}

}  // namespace brimlet::relaunch

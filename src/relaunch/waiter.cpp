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
// The old process's id and the four alert texts come before the new run's arguments.
constexpr std::size_t kLeadingArgs = 5;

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
std::expected<void, std::string> spawn_waiter(const std::filesystem::path& exe, pid_t old_pid, const AlertTexts& texts) {
  std::vector<std::string> args{exe.string(), std::string(kWaiterArg), std::to_string(old_pid),
                                texts.title,   texts.message,           texts.retry,
                                texts.close};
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

std::expected<void, std::string> start_waiter(const AlertTexts& texts) {
  const auto exe = platform::installed_executable();
  if (exe.empty()) return std::unexpected(std::string("the installed executable is not known"));
  return spawn_waiter(exe, ::getpid(), texts);
}

bool wait_for_exit(const std::function<bool()>& alive, const std::function<void()>& pause) {
  for (int probes = 0; alive(); ++probes) {
    if (probes >= kMaxProbes) return false;
    pause();
  }
  return true;
}

int wait_then_relaunch(const AlertTexts& texts, const WaiterSteps& steps) {
  if (wait_for_exit(steps.alive, steps.pause)) steps.start_new_run();
  // Still here: the old process outlived the wait, or the new run did not start. The user decides.
  for (;;) {
    switch (steps.show_alert(texts)) {
      case AlertAnswer::retry:
        if (!steps.alive()) steps.start_new_run();
        break;
      case AlertAnswer::close:
        return 0;
      case AlertAnswer::unavailable:
        return 1;
    }
  }
}

int run_waiter(std::span<const std::string> args, const ShowAlert& show_alert) {
  if (args.size() <= kLeadingArgs) return 1;
  pid_t old_pid = 0;
  try {
    old_pid = static_cast<pid_t>(std::stol(args[0]));
  } catch (const std::exception&) {
    return 1;
  }
  if (old_pid <= 0) return 1;
  const AlertTexts texts{args[1], args[2], args[3], args[4]};
  std::vector<std::string> run_args(args.begin() + kLeadingArgs, args.end());
  WaiterSteps steps;
  steps.alive = [old_pid] { return ::kill(old_pid, 0) == 0; };
  steps.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  steps.start_new_run = [&run_args] {
    const auto exe = platform::installed_executable();
    if (exe.empty()) return;
    auto argv = as_argv(run_args);
    ::execv(exe.c_str(), argv.data());
  };
  steps.show_alert = show_alert;
  return wait_then_relaunch(texts, steps);
}

}  // namespace brimlet::relaunch

#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace brimlet::platform {

namespace {

std::mutex g_opener_lock;
std::string g_opener = kDefaultOpener;

}  // namespace

void set_opener_program(std::filesystem::path program) {
  std::lock_guard lock(g_opener_lock);
  g_opener = program.string();
}

std::expected<void, std::string> spawn_opener(std::string target) {
  std::string opener;
  {
    std::lock_guard lock(g_opener_lock);
    opener = g_opener;
  }
  std::vector<char*> argv{opener.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // By its absolute path: a folder early in PATH must not choose what runs.
  int rc = posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(opener + ": " + std::strerror(rc));
  // Reaped in the background so the caller never waits for the application.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace brimlet::platform

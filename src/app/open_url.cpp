#include "app/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace brimlet::app {

std::expected<void, std::string> open_url(std::string_view url) {
  std::string opener = "xdg-open";
  std::string target(url);
  if (target.starts_with('-')) return std::unexpected(std::string("refusing a URL that reads as an option"));
  std::vector<char*> argv{opener.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("xdg-open: ") + std::strerror(rc));
  // Reaped in the background so the caller never waits for the browser.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::expected<void, std::string> open_url_or_record(std::string_view url) {
  const char* log = std::getenv("BRIMLET_OPEN_URL_LOG");
  if (log == nullptr || *log == '\0') return open_url(url);
  std::ofstream out(log, std::ios::app);
  out << url << '\n';
  if (!out) return std::unexpected(std::string("cannot record the link"));
  return {};
}

}  // namespace brimlet::app

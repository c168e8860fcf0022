/*
 * Runs the current test a second time in a child process with network and mount namespaces of its
 * own, and prepares those namespaces from within. The outer process forks, unshares and execs the
 * same binary, filtered to the one test; an environment variable tells the inner run to go on to
 * the body instead of forking again. A failure before the exec comes back as text over a pipe, a
 * result after it as an exit code. The set-up belongs in the inner run, since it mounts over /etc
 * in whichever namespace calls it.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace brimlet::testing {

namespace {

constexpr const char* kInsideMarker = "BRIMLET_INSIDE_PRIVATE_NETWORK";

// The exit code of a program found on PATH, its stdout and stderr appended together to `output`.
// Death by a signal gives 128 plus its number (SIGKILL, 9, gives 137); -1 means that the pipe or
// the spawn failed.
int privnet_run(std::vector<std::string> args, std::string& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  char buffer[512];
  // Ends only when no write end is left open, hence the parent's close before it. Draining before
  // the wait keeps a talkative child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // posix_spawnp returns the error number itself, and then there is no child to wait for.
  if (rc != 0) {
    output = args[0] + ": " + std::strerror(rc);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool inside_private_network() {
  const char* marker = std::getenv(kInsideMarker);
  return marker != nullptr && std::string(marker) == "1";
}

NamespaceRun rerun_current_test_in_private_network() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = "/proc/self/exe";
  char resolved[4096];
  // readlink adds no terminating null, so `length` bounds the text; on failure the /proc path
  // itself is executed.
  const ssize_t length = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (length > 0) self.assign(resolved, static_cast<std::size_t>(length));
  std::vector<std::string> args = {self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kInsideMarker)) env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kInsideMarker) + "=1");
  // These pointers refer into `args` and `env_strings`, which must stay unchanged until the exec.
  // Building them before the fork spares the child those allocations.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child says through this pipe why it could not enter the namespace; a clean exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {true, std::string("pipe: ") + std::strerror(errno), 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const char* step = "unshare(CLONE_NEWNET | CLONE_NEWNS)";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
      // Without this the bind mounts inside would reach the machine's own /etc.
      step = "making the mounts private";
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        step = "exec";
      }
    }
    // Reached only when a step failed. Without the needed privilege the message reads
    // "unshare(CLONE_NEWNET | CLONE_NEWNS): Operation not permitted".
    const int error = errno;
    char message[256];
    const int n = std::snprintf(message, sizeof message, "%s: %s", step, std::strerror(error));
    if (n > 0 && ::write(report[1], message, static_cast<std::size_t>(n)) < 0) ::_exit(126);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {true, std::string("fork: ") + std::strerror(errno), 0};
  }
  std::string failure;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The text decides, not the exit code, because a test that did start could also exit with 127.
  if (!failure.empty()) return {true, failure, 0};
  return {false, {}, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

std::string set_up_private_network(const std::vector<std::string>& addresses, const std::filesystem::path& folder) {
  std::string output;
  // A new network namespace starts with lo down.
  if (privnet_run({"ip", "link", "set", "lo", "up"}, output) != 0) return "ip link set lo up: " + output;
  for (const auto& address : addresses) {
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> args = {"ip"};
    if (v6) args.push_back("-6");
    for (const char* a : {"addr", "add"}) args.emplace_back(a);
    args.push_back(address + (v6 ? "/128" : "/32"));
    for (const char* a : {"dev", "lo"}) args.emplace_back(a);
    // An IPv6 address on lo is usable at once only without duplicate detection.
    if (v6) args.emplace_back("nodad");
    output.clear();
    if (privnet_run(args, output) != 0) return "ip addr add " + address + ": " + output;
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n"},
      {"nsswitch.conf", "hosts: files dns\n"}};
  for (const auto& [name, text] : files) {
    const auto path = folder / name;
    // The temporary stream closes with this statement, so the text is written before the mount.
    std::ofstream(path) << text;
    const std::string target = "/etc/" + name;
    // Without the file the C library's built-in order asks the name server too.
    if (name == "nsswitch.conf" && !std::filesystem::exists(target)) continue;
    if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind " + target + ": " + std::strerror(errno);
    }
  }
  return {};
}

}  // namespace brimlet::testing

/*
 * Installs this program's application entry and asks the desktop's tool to read or change the
 * default handler of a type. Each question or change starts one child process through
 * run_handler_tool, which waits for it, and the callers turn its exit code and output into their
 * answers. The only shared state is the tool's path, guarded by a mutex.
 */
#include "platform/default_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/desktop_entry.h"
#include "platform/folders.h"
#include "platform/login_item.h"
#include "manifest/plugin_settings.h"

extern char** environ;

namespace brimlet::platform::default_handler {
namespace {

std::mutex g_handler_tool_lock;
std::string g_handler_tool = kDefaultTool;

// Returns a copy, so the lock is not held while the tool runs and a later set_tool_program cannot
// change a run in progress.
std::string handler_tool_program() {
  std::lock_guard lock(g_handler_tool_lock);
  return g_handler_tool;
}

struct ToolRun {
  int exit_code = -1;  // -1: killed after the wait ran out (or ended by a signal)
  std::string output;
};

// Runs the tool with these arguments, stdin and stderr on /dev/null, and collects at most 64 KiB of its output.
// A start failure is the error; a tool still running at the deadline is killed and reaped.
std::expected<ToolRun, std::string> run_handler_tool(std::vector<std::string> arguments,
                                                     std::chrono::milliseconds wait) {
  std::string program = handler_tool_program();
  // argv holds pointers into program and arguments, so neither may be changed or destroyed before
  // the spawn. The closing null pointer ends the list.
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 1
  // does not carry the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // By its absolute path: a folder early in PATH must not choose what runs.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent gives up its write end right after the spawn. While it held one, read would never
  // report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(program + ": " + std::strerror(rc));
  }
  ToolRun run;
  // Fixed once for the whole run, so a tool that keeps printing cannot extend its time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    // A signal only interrupts the wait; the next round works out the time left again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      if (ready < 0) break;
      continue;
    }
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the limit is still read but dropped, since a tool facing a full pipe would block
    // on its write.
    if (run.output.size() < 64 * 1024) run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child in every case, killed or not, so no zombie stays behind; an interrupted wait
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string_view trimmed_line(std::string_view text) {
  const auto end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> entry_path() {
  auto base = data_home();
  if (!base) return std::unexpected(base.error());
  return *base / "applications" / std::string(kEntryFileName);
}

std::optional<std::string> entry_text(const std::filesystem::path& executable) {
  auto exec = desktop_entry::exec_line({executable.string()});
  if (!exec) return std::nullopt;
  // The mail-link type first (the desktop's default mail handler), then the program's other link schemes.
  std::string types = std::string(kMailtoType) + ";";
  // The mail type is already in the list, so a "mailto" scheme is skipped here rather than listed
  // twice. A scheme "abc" adds "x-scheme-handler/abc;".
  for (const auto& scheme : manifest::deep_link_schemes())
    if ("x-scheme-handler/" + scheme != kMailtoType) types += "x-scheme-handler/" + scheme + ";";
  // " %u" is joined on after exec_line has quoted the path. Passed through exec_line it would
  // become "%%u", a literal percent sign, and no link would reach the program.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brimlet\n"
         "Exec=" + *exec + " %u\n"
         "Terminal=false\n"
         "Categories=Network;Email;\n"
         "MimeType=" + types + std::string(kEmlType) + ";\n";
}

std::expected<void, std::string> install_entry() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text(login_item::current_executable());
  if (!text) return std::unexpected("the executable's path cannot be written into an application entry");
  return desktop_entry::write_atomically(*path, *text);
}

std::optional<bool> is_default(std::string_view mime_type, std::chrono::milliseconds wait) {
  auto run = run_handler_tool({"query", "default", std::string(mime_type)}, wait);
  // A failed run says nothing about the handler, so the answer is unknown rather than false.
  if (!run || run->exit_code != 0) return std::nullopt;
  // No handler at all answers an empty line: not this program.
  return trimmed_line(run->output) == kEntryFileName;
}

std::expected<SetOutcome, std::string> make_default(std::string_view mime_type, std::chrono::milliseconds wait) {
  // The entry comes first because the tool is given only its file name, which should already have
  // a file behind it.
  if (auto written = install_entry(); !written) return std::unexpected(written.error());
  auto run = run_handler_tool({"default", std::string(kEntryFileName), std::string(mime_type)}, wait);
  if (!run) return std::unexpected(run.error());
  // A tool ended by a signal also leaves -1 and is reported the same way.
  if (run->exit_code == -1) return SetOutcome::timed_out;
  return run->exit_code == 0 ? SetOutcome::done : SetOutcome::refused;
}

void set_tool_program(std::filesystem::path program) {
  std::lock_guard lock(g_handler_tool_lock);
  g_handler_tool = program.string();
}

}  // namespace brimlet::platform::default_handler

#pragma once
// Runs the real program the way scripts and the web UI meet it: each run in its own temporary XDG folders, started
// with posix_spawn, its output in files, and `brimlet call <command> <json>` for commands over its socket.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace brimlet::testing {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s, std::chrono::milliseconds poll = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// What sets one sandbox apart from another.
struct SandboxOptions {
  std::string prefix = "brimlet";            // the temporary folder's name starts with it
  std::optional<std::string> machine{};      // BRIMLET_MACHINE_ID for the program; none: the inherited one
  std::map<std::string, std::string> env{};  // further variables set for the program
  std::vector<std::string> drop_env{};       // inherited variables the program must not see
  std::chrono::milliseconds patience = 60s;  // how long a start, a run or a call is waited for before it fails
};

// Temporary folders for one isolated instance (run, data and state under one root), removed at the end.
class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app_data() const { return root_ / "data" / "brimlet"; }
  std::filesystem::path socket() const { return root_ / "run" / "brimlet" / "ipc.sock"; }
  std::filesystem::path log_file() const { return root_ / "state" / "brimlet" / "logs" / "brimlet.log"; }
  std::chrono::milliseconds patience() const { return options_.patience; }

  // This process's environment with the sandbox's folders, machine and overrides in place.
  std::vector<std::string> environment() const;

  // Changeable between runs: a later run may play another machine.
  std::optional<std::string> machine;
  // A variable set for the later runs only (a restart under another setting).
  void set_env(const std::string& name, std::string value) { options_.env[name] = std::move(value); }

 private:
  SandboxOptions options_;
  std::filesystem::path root_;
};

// One run of the program with stdin from /dev/null and stdout/stderr in <root>/<name>.out and .err. A run still
// going at the end is sent SIGTERM, and SIGKILL when that does not end it within 10 s.
class Process {
 public:
  Process(const Sandbox& sandbox, std::vector<std::string> args, const std::string& name);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit code (128 + signal when a signal ended it), or nullopt when it has not ended within the limit
  // (by default the sandbox's patience).
  std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void stop();
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::chrono::milliseconds patience_;
  std::filesystem::path out_, err_;
};

// A finished run's exit code and output.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};
Outcome run(const Sandbox& sandbox, std::vector<std::string> args);

// `brimlet call`: exit code 0 with the answer, or the error as the client printed it (JSON where it parses, else
// the text).
struct Called {
  int code;
  nlohmann::json value;
};
Called call(const Sandbox& sandbox, const std::string& command, const nlohmann::json& args);

// The same call, with the answer as the text the client prints: members in the order the instance wrote them, for
// the records whose member order is fixed.
struct CalledText {
  int code;
  std::string text;
};
CalledText call_text(const Sandbox& sandbox, const std::string& command, const nlohmann::json& args);

// The member names of the JSON object `text`, in the order written; empty when it is not an object.
std::vector<std::string> member_names(const std::string& text);

// Adds, through "add_account", a password account of the loopback Dovecot user `user`: IMAP and SMTP over implicit
// TLS, both logging in as `user`; IMAP on `imap_port` where given (a relay in front of Dovecot). Its id (empty,
// with a failed expectation, when refused).
std::string add_dovecot_account(const Sandbox& sandbox, const MailPeers& peers, const std::string& user,
                                const std::string& password, int imap_port = 0);

// An instance whose socket is up.
std::unique_ptr<Process> start(const Sandbox& sandbox, const std::string& name);

// The event lines a `brimlet events` client has printed so far, parsed (lines that are not JSON are skipped).
std::vector<nlohmann::json> event_lines(const Process& events);

// The events client subscribes on its own schedule: a settings change is emitted until it shows up, so that every
// later event is known to reach it. Whether it showed up.
bool wait_for_subscription(const Sandbox& sandbox, const Process& events);

}  // namespace brimlet::testing

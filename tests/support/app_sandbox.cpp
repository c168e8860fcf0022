#include "support/app_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"

extern char** environ;

namespace brimlet::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Sandbox::Sandbox(SandboxOptions options) : machine(options.machine), options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / (options_.prefix + "-XXXXXX")).string();
  root_ = ::mkdtemp(pattern.data());
  for (const char* sub : {"run", "data", "state"}) fs::create_directory(root_ / sub);
  // The program refuses a runtime folder that others can enter.
  fs::permissions(root_ / "run", fs::perms::owner_all);
}

// The last `count` lines of a file, each cut to 300 characters.
// Every address the program reaches out to, pointed at a loopback port where nothing listens (the discard port)
// unless the test or its process names one: a test program never asks a real resolver or host, and a test that
// forgot a variable fails at once rather than on the machine's network.
static const std::pair<const char*, const char*> kNowhere[] = {
    {"BRIMLET_DISCOVERY_DNS_SERVERS", "127.0.0.1:9"},
    {"BRIMLET_ISPDB_URL", "https://127.0.0.1:9/ispdb"},
    {"BRIMLET_AUTOCONFIG_HOST_URL", "https://127.0.0.1:9/autoconfig/{domain}/mail/config-v1.1.xml"},
    {"BRIMLET_AUTOCONFIG_WELL_KNOWN_URL", "https://127.0.0.1:9/well-known/{domain}/mail/config-v1.1.xml"},
    {"BRIMLET_ZEPH_API_URL", "https://127.0.0.1:9/v1"},
    {"BRIMLET_ZEPH_MAILBOX_URL", "https://127.0.0.1:9/mailbox"},
    {"BRIMLET_ZEPH_SCHEDULE_SEND_URL", "https://127.0.0.1:9/schedule"},
    {"BRIMLET_ZEPH_SECURE_MAIL_URL", "https://127.0.0.1:9/secure"},
    {"BRIMLET_ZEPH_SHARED_CONTACTS_URL", "https://127.0.0.1:9/shared"},
    {"BRIMLET_ZEPH_LOGO_URL", "https://127.0.0.1:9/logo"},
    {"BRIMLET_ZEPH_READ_RECEIPT_URL", "https://127.0.0.1:9/receipt"},
    {"BRIMLET_ZEPH_STORAGE_URL", "https://127.0.0.1:9/storage"},
    {"BRIMLET_ZEPH_SEARCH_URL", "https://127.0.0.1:9/search-api/v1"},
    {"BRIMLET_QUORVANE_API_URL", "https://127.0.0.1:9/quorvane"},
    {"BRIMLET_QUORVANE_OAUTH_URL", "https://127.0.0.1:9/suite"},
    {"BRIMLET_GOOGLE_USERINFO_URL", "https://127.0.0.1:9/google"},
    {"BRIMLET_GMAIL_API_URL", "https://127.0.0.1:9/google/gmail/v1/users/me"},
    {"BRIMLET_GOOGLE_CALENDAR_URL", "https://127.0.0.1:9/google/calendar/v3"},
    {"BRIMLET_GOOGLE_TASKS_URL", "https://127.0.0.1:9/google/tasks/v1"},
    {"BRIMLET_GOOGLE_PEOPLE_URL", "https://127.0.0.1:9/google/people/v1"},
    {"BRIMLET_GATE_NOTICE_URL", "https://127.0.0.1:9/notice.json"},
    {"BRIMLET_CRASH_REPORT_URL", "https://00000000000000000000000000000000@127.0.0.1:9/sentry/1"},
    {"BRIMLET_UPDATE_FEED_URL", "https://127.0.0.1:9/desktop/latest/{{target}}/latest.json"},
    {"BRIMLET_DUSTVEIL_URL", "https://127.0.0.1:9/mail/set_opt.php"},
    {"BRIMLET_DEFAULT_MAIL_HOST", "127.0.0.1"},
    {"BRIMLET_DEFAULT_SMTP_HOST", "127.0.0.1"},
};

static std::deque<std::string> last_lines(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    if (last.size() == count) last.pop_front();
    last.push_back(line.substr(0, 300));
  }
  return last;
}

// CI keeps only a failing test's output, and the program's log leaves with the sandbox: its last lines go out with a
// failure, since they tell a hang (what the program last did) from a slow machine.
static void print_log_tail(const fs::path& log_file) {
  if (!fs::exists(log_file)) return;
  const auto last = last_lines(log_file, 80);
  std::fprintf(stderr, "The program's last %zu log lines (%s):\n", last.size(), log_file.c_str());
  for (const auto& line : last) std::fprintf(stderr, "  %s\n", line.c_str());
}

// A sanitizer's report or an abort goes to the program's standard error, not its log.
static void print_error_outputs(const fs::path& root) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root, ignored)) {
    if (entry.path().extension() != ".err" || fs::file_size(entry.path(), ignored) == 0) continue;
    const auto last = last_lines(entry.path(), 40);
    std::fprintf(stderr, "The last %zu lines of %s:\n", last.size(), entry.path().c_str());
    for (const auto& line : last) std::fprintf(stderr, "  %s\n", line.c_str());
  }
}

Sandbox::~Sandbox() {
  if (::testing::Test::HasFailure()) {
    print_log_tail(log_file());
    print_error_outputs(root_);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> Sandbox::environment() const {
  std::map<std::string, std::string> overrides = options_.env;
  overrides["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  overrides["XDG_DATA_HOME"] = (root_ / "data").string();
  overrides["XDG_STATE_HOME"] = (root_ / "state").string();
  // The autostart and application entries go here, never into the user's own folders.
  if (!overrides.contains("XDG_CONFIG_HOME")) overrides["XDG_CONFIG_HOME"] = (root_ / "config").string();
  if (!overrides.contains("XDG_CACHE_HOME")) overrides["XDG_CACHE_HOME"] = (root_ / "cache").string();
  const auto& dropped = options_.drop_env;
  for (const auto& [name, nowhere] : kNowhere) {
    const bool dropped_here = std::find(dropped.begin(), dropped.end(), name) != dropped.end();
    if (!overrides.contains(name) && (dropped_here || std::getenv(name) == nullptr)) overrides[name] = nowhere;
  }
  if (machine) overrides["BRIMLET_MACHINE_ID"] = *machine;
  // In the sanitizer build the program is checked for memory errors and undefined behaviour, not for leaks: its
  // runtime stops with tasks still parked (a pending sleep and its waiter keep each other alive), which
  // LeakSanitizer reports at every exit (the unit tests of such tasks say NO_LEAK_CHECK for the same reason).
  if (!overrides.contains("ASAN_OPTIONS")) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan = inherited != nullptr ? inherited : "";
    overrides["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "detect_leaks=0";
  }
  const auto& drop = options_.drop_env;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name) && std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

Process::Process(const Sandbox& sandbox, std::vector<std::string> args, const std::string& name)
    : patience_(sandbox.patience()), out_(sandbox.root() / (name + ".out")), err_(sandbox.root() / (name + ".err")) {
  args.insert(args.begin(), BRIMLET_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = sandbox.environment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  EXPECT_EQ(rc, 0) << "cannot start " << BRIMLET_BINARY;
}

Process::~Process() { stop(); }

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> limit) {
  // Without a child, waitpid(-1) would reap some other child of the test.
  if (pid_ <= 0) return exit_code_;
  eventually(
      [&] {
        int status = 0;
        if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_.has_value();
      },
      limit.value_or(patience_));
  return exit_code_;
}

void Process::stop() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exit_code_ = 137;
    }
  }
}

std::string Process::out() const { return read_file(out_); }
std::string Process::err() const { return read_file(err_); }

Outcome run(const Sandbox& sandbox, std::vector<std::string> args) {
  static int counter = 0;
  Process p(sandbox, std::move(args), "run" + std::to_string(++counter));
  auto code = p.wait();
  EXPECT_TRUE(code.has_value());
  return Outcome{code.value_or(-1), p.out(), p.err()};
}

// The exchange `brimlet call` has with the instance, made from the test's own process: a sanitized program start
// costs a third of a second of CPU, and the integration tests call thousands of times. Exit codes and texts are the
// client's (src/app/cli.cpp); the client itself keeps tests of its own through run().
CalledText call_text(const Sandbox& sandbox, const std::string& command, const nlohmann::json& args) {
  namespace ipc = platform::ipc;
  const auto failed = [](int code, const std::string& text) {
    return CalledText{code, nlohmann::json("brimlet: " + text + "\n").dump()};
  };
  auto client = ipc::IpcClient::connect(sandbox.socket(), sandbox.patience());
  if (!client) {
    if (client.error().kind == ipc::ConnectFailure::no_instance) return failed(2, "no running instance");
    // An instance that stopped taking connections is a hang of its own: said, not waited out.
    if (client.error().message.ends_with("took no new connection in time"))
      ADD_FAILURE() << "cannot call " << command << ": " << client.error().message;
    return failed(1, client.error().message);
  }
  client->set_receive_limit(sandbox.patience());
  if (auto sent = client->send(ipc::call_frame(1, command, args)); !sent) return failed(1, sent.error());
  auto line = client->read_line();
  if (!line) {
    // A closed connection is an answer of its own (a test may stop the instance mid-call); silence is not.
    if (line.error() == ipc::IpcClient::kNoAnswerInTime) ADD_FAILURE() << "no answer to " << command;
    return failed(1, line.error());
  }
  auto answer = ipc::parse_answer(*line);
  if (!answer) return failed(1, "unreadable answer");
  return CalledText{answer->ok ? 0 : 1, ipc::to_text(answer->value)};
}

Called call(const Sandbox& sandbox, const std::string& command, const nlohmann::json& args) {
  auto answered = call_text(sandbox, command, args);
  // Through the printed text, as the client's output was read: members come back in the order tests compare.
  return Called{answered.code, nlohmann::json::parse(answered.text, nullptr, false)};
}

std::vector<std::string> member_names(const std::string& text) {
  std::vector<std::string> names;
  auto object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!object.is_object()) return names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

std::string add_dovecot_account(const Sandbox& sandbox, const MailPeers& peers, const std::string& user,
                                const std::string& password, int imap_port) {
  const int imap = imap_port != 0 ? imap_port : peers.imaps_port;
  const nlohmann::json request{{"email", user + "@localhost"},  {"display_name", "U"},
                               {"imap_host", peers.imap_host},  {"imap_port", imap},
                               {"imap_security", "tls"},        {"imap_username", user},
                               {"imap_password", password},     {"smtp_host", peers.smtp_host},
                               {"smtp_port", peers.smtps_port}, {"smtp_security", "tls"},
                               {"smtp_username", user},         {"smtp_password", password}};
  auto added = call(sandbox, "add_account", {{"request", request}});
  EXPECT_EQ(added.code, 0) << added.value.dump();
  return added.value.value("id", std::string());
}

std::unique_ptr<Process> start(const Sandbox& sandbox, const std::string& name) {
  std::error_code ignored;
  fs::remove(sandbox.socket(), ignored);
  auto p = std::make_unique<Process>(sandbox, std::vector<std::string>{}, name);
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox.socket()); }, sandbox.patience())) << p->err();
  return p;
}

std::vector<nlohmann::json> event_lines(const Process& events) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(events.out());
  for (std::string line; std::getline(lines, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

bool wait_for_subscription(const Sandbox& sandbox, const Process& events) {
  return eventually([&] {
    call(sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
    return events.out().find("db:settings_changed") != std::string::npos;
  });
}

}  // namespace brimlet::testing

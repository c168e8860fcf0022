// `brimlet call test_connection` against the loopback IMAP and SMTP servers: the success keys over TLS and
// STARTTLS, and the keys for a wrong password, a closed port and (in an instance that does not trust the test
// certificate) an untrusted certificate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/peers.h"

extern char** environ;

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One program instance in temporary folders; `trust_ca` is the only root it trusts (none: the system's).
class Instance {
 public:
  explicit Instance(std::optional<std::string> trust_ca) : trust_ca_(std::move(trust_ca)) {
    std::string pattern = (fs::temp_directory_path() / "brimlet-conntest-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"run", "data", "state"}) fs::create_directory(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    pid_ = spawn({}, "instance");
    auto socket = root_ / "run" / "brimlet" / "ipc.sock";
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(socket)) << read_file(root_ / "instance.err");
  }
  ~Instance() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The command's answer (exit code 0) or its error (exit code 1).
  std::pair<int, Json> call(const std::string& command, const Json& args) {
    const auto name = "call" + std::to_string(++calls_);
    auto pid = spawn({"call", command, args.dump()}, name);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto text = read_file(root_ / (name + (code == 0 ? ".out" : ".err")));
    auto value = Json::parse(text, nullptr, false);
    return {code, value.is_discarded() ? Json(text) : value};
  }

 private:
  pid_t spawn(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), BRIMLET_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> overrides{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                 {"XDG_DATA_HOME", (root_ / "data").string()},
                                                 {"XDG_STATE_HOME", (root_ / "state").string()},
                                                 {"BRIMLET_MACHINE_ID", "conntest-machine"}};
    if (trust_ca_) overrides["SSL_CERT_FILE"] = *trust_ca_;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto key = entry.substr(0, entry.find('='));
      if (!overrides.contains(key) && key != "SSL_CERT_FILE" && key != "SSL_CERT_DIR") env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto out = (root_ / (name + ".out")).string(), err = (root_ / (name + ".err")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::optional<std::string> trust_ca_;
  fs::path root_;
  pid_t pid_ = -1;
  int calls_ = 0;
};

// A loopback port that nothing listens on: bound, then released.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Case {
  std::string name;
  std::string type;
  int port;
  std::string security;
  std::string password;
  bool success;
  std::string key;
};

void run_cases(Instance& instance, const std::string& host, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json request{{"host", host},         {"port", c.port},         {"security", c.security},
                 {"username", "alice"},  {"password", c.password}, {"server_type", c.type}};
    auto [code, answer] = instance.call("test_connection", {{"request", request}});
    EXPECT_EQ(code, 0) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer, Json({{"success", c.success}, {"message", c.key}})) << c.name;
  }
}

class ConnectionTestIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::mail_peers();
    if (!found) GTEST_SKIP() << "the mail_peers fixture is not running (BRIMLET_PEERS_DIR unset)";
    peers = *found;
  }
  testing::MailPeers peers;
};

TEST_F(ConnectionTestIpc, SuccessAndFailureKeysAgainstTheLocalServers) {
  Instance instance(peers.tls_ca);
  const int closed = closed_port();
  run_cases(instance, peers.smtp_host,
            {
                {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw", true,
                 "settings:account_form.test_smtp_success"},
                {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", true,
                 "settings:account_form.test_smtp_success"},
                {"smtp wrong password", "smtp", peers.smtps_port, "tls", "wrong", false,
                 "error.auth.invalid_credentials"},
                {"smtp closed port", "smtp", closed, "tls", "alicepw", false, "error.network.smtp_connect_failed"},
                {"smtp security ssl", "smtp", peers.smtps_port, "ssl", "alicepw", false,
                 "error.validation.unsupported_security"},
            });
  run_cases(instance, peers.imap_host,
            {
                {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", true,
                 "settings:account_form.test_imap_success"},
                {"imap starttls", "imap", peers.imap_port, "starttls", "alicepw", true,
                 "settings:account_form.test_imap_success"},
                {"imap wrong password", "imap", peers.imaps_port, "tls", "wrong", false,
                 "error.auth.invalid_credentials"},
                {"imap closed port", "imap", closed, "tls", "alicepw", false, "error.network.imap_connect_failed"},
                // IMAP reads only "starttls" from the security setting; any other value is TLS.
                {"imap security ssl", "imap", peers.imaps_port, "ssl", "alicepw", true,
                 "settings:account_form.test_imap_success"},
            });
  // A request that cannot be read is refused by the command frame, not answered.
  auto [code, refused] = instance.call("test_connection", {{"request", {{"host", "x"}}}});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(refused.is_string()) << refused.dump();
}

TEST_F(ConnectionTestIpc, UntrustedCertificate) {
  Instance instance(std::nullopt);
  run_cases(instance, peers.smtp_host,
            {
                {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", false, "error.network.smtp_connect_failed"},
                {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw", false,
                 "error.network.smtp_connect_failed"},
                {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", false, "error.network.tls_failed"},
            });
}

}  // namespace
}  // namespace brimlet

// The program's start with temporary XDG folders: the configuration pair and the encrypted, migrated database;
// a restart; another machine; and the settings commands over the IPC socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "db/encryption.h"
#include "db/sqlite.h"

extern char** environ;

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "brimlet-db-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"run", "data", "state"}) fs::create_directory(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path app_data() const { return root_ / "data" / "brimlet"; }
  fs::path socket() const { return root_ / "run" / "brimlet" / "ipc.sock"; }
  fs::path log_file() const { return root_ / "state" / "brimlet" / "logs" / "brimlet.log"; }
  const fs::path& root() const { return root_; }
  std::string machine = "machine-one";

  std::vector<std::string> environment() const {
    const std::map<std::string, std::string> overrides{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                       {"XDG_DATA_HOME", (root_ / "data").string()},
                                                       {"XDG_STATE_HOME", (root_ / "state").string()},
                                                       {"BRIMLET_MACHINE_ID", machine}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (!overrides.contains(name) && name != "BRIMLET_DIALOG_POLICY") env.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
  }

 private:
  fs::path root_;
};

class Process {
 public:
  Process(const Sandbox& sandbox, std::vector<std::string> args, const std::string& name) {
    out_ = sandbox.root() / (name + ".out");
    err_ = sandbox.root() / (name + ".err");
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
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    eventually(
        [&] {
          int status = 0;
          if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }
  void stop() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGTERM);
      if (!wait(10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exit_code_ = 137;
      }
    }
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  fs::path out_, err_;
};

struct Called {
  int code;
  nlohmann::json value;
};

Called call(const Sandbox& sandbox, const std::string& command, const nlohmann::json& args) {
  static int counter = 0;
  Process p(sandbox, {"call", command, args.dump()}, "call" + std::to_string(++counter));
  auto code = p.wait();
  EXPECT_TRUE(code);
  auto text = code == 0 ? p.out() : p.err();
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (...) {
    value = text;
  }
  return Called{code.value_or(-1), value};
}

// An instance with its socket up.
std::unique_ptr<Process> start(const Sandbox& sandbox, const std::string& name) {
  std::error_code ignored;
  fs::remove(sandbox.socket(), ignored);
  auto p = std::make_unique<Process>(sandbox, std::vector<std::string>{}, name);
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox.socket()); })) << p->err();
  // The socket listens before start-up work ends; a synchronous command is served only once the setup hook has
  // returned, so its answer says the database is open and bootstrapped.
  EXPECT_EQ(call(sandbox, "greet", {{"name", "ready"}}).code, 0) << p->err();
  return p;
}

// The database opened as the program opens it, for checks after the instance stopped.
db::Connection open_db(const Sandbox& sandbox) {
  auto config = config::ConfigFile::read(config::AppConfig::primary_path(sandbox.app_data()));
  EXPECT_TRUE(config.valid());
  ::setenv("BRIMLET_MACHINE_ID", sandbox.machine.c_str(), 1);
  auto key = db::encryption::derive_key(*config.config->db_encryption.kdf_salt);
  EXPECT_TRUE(key);
  auto conn = db::Connection::open((sandbox.app_data() / "brimlet.db").string(), false, false);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->apply_raw_key(key->hex()));
  return std::move(*conn);
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "error: " + stmt.error().text();
  auto row = stmt->step();
  if (!row) return "error: " + row.error().text();
  return *row ? stmt->column_text(0) : "<none>";
}

TEST(DatabaseStartup, FirstStartMakesEncryptedMigratedDatabaseAndSecondStartAppliesNothing) {
  Sandbox sandbox;
  {
    auto instance = start(sandbox, "first");
    instance->stop();
  }
  auto primary = config::ConfigFile::read(config::AppConfig::primary_path(sandbox.app_data()));
  auto backup = config::ConfigFile::read(config::AppConfig::backup_path(sandbox.app_data()));
  ASSERT_TRUE(primary.valid() && backup.valid());
  EXPECT_EQ(*primary.config, *backup.config);
  ASSERT_TRUE(primary.config->db_encryption.kdf_salt);
  EXPECT_EQ(primary.config->db_encryption.kdf_salt->size(), 32u);
  EXPECT_TRUE(primary.config->db_encryption.enabled);
  auto head = read_file(sandbox.app_data() / "brimlet.db").substr(0, 16);
  EXPECT_EQ(head.size(), 16u);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  {
    auto conn = open_db(sandbox);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), "16");
    // Every one-shot repair ran once on the fresh database, the mail store's subject-rule re-threading among them.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _data_fixups"), "6");
  }
  {
    auto instance = start(sandbox, "second");
    instance->stop();
  }
  auto log = read_file(sandbox.log_file());
  EXPECT_NE(log.find("[db] 마이그레이션 점검 완료 — 최신 v16, 16개 적용"), std::string::npos);
  EXPECT_NE(log.find("[db] 마이그레이션 점검 완료 — 최신 v16, 0개 적용"), std::string::npos);
  auto conn = open_db(sandbox);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), "16");
}

TEST(DatabaseStartup, AnotherMachineCannotOpenTheDatabaseAndTheHeadlessStartFails) {
  Sandbox sandbox;
  {
    auto instance = start(sandbox, "first");
    instance->stop();
  }
  sandbox.machine = "machine-two";
  Process second(sandbox, {}, "other-machine");
  auto code = second.wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  auto log = read_file(sandbox.log_file());
  EXPECT_NE(log.find("[db-recovery] 판정 Unreadable"), std::string::npos);
  EXPECT_NE(log.find("[db-recovery] 사용자 선택 Quit (Unreadable)"), std::string::npos);
  // The data and its salt stay as they were.
  sandbox.machine = "machine-one";
  auto conn = open_db(sandbox);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), "16");
}

TEST(SettingsOverIpc, RoundTripAcrossRestartWithEventAndLimits) {
  Sandbox sandbox;
  auto instance = start(sandbox, "instance");
  Process events(sandbox, {"events"}, "events");
  std::this_thread::sleep_for(300ms);  // the events client subscribes before the write below

  auto set = call(sandbox, "set_setting", {{"scope", "device"}, {"key", "theme"}, {"value", {{"mode", "dark"}}}});
  EXPECT_EQ(set.code, 0) << set.value;
  EXPECT_TRUE(eventually([&] { return events.out().find("db:settings_changed") != std::string::npos; }, 10s));
  auto line = events.out();
  auto event = nlohmann::json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(event["event"], "db:settings_changed");
  EXPECT_EQ(event["payload"], (nlohmann::json{{"scope", "device"}, {"key", "theme"}, {"op", "upsert"}}));

  auto too_big = call(sandbox, "set_setting", {{"scope", "app"}, {"key", "k"}, {"value", std::string(16383, 'x')}});
  EXPECT_EQ(too_big.code, 1);
  EXPECT_EQ(too_big.value["code"], "VALIDATION");
  EXPECT_EQ(too_big.value["message"], "error.settings.value_too_large");
  EXPECT_EQ(too_big.value["detail"], "16385 > 16384");
  auto bad_scope = call(sandbox, "get_setting", {{"scope", "ui:Todo"}, {"key", "k"}});
  EXPECT_EQ(bad_scope.value["message"], "error.settings.invalid_scope");
  EXPECT_EQ(bad_scope.value["detail"], "ui:Todo");
  auto meta = call(sandbox, "set_setting", {{"scope", "meta"}, {"key", "k"}, {"value", 1}});
  EXPECT_EQ(meta.value["detail"], "meta (internal-only)");
  events.stop();
  instance->stop();

  {
    auto conn = open_db(sandbox);
    ASSERT_TRUE(conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO settings (scope, key, value) SELECT 'ui:full', 'k' || i, '1' FROM n"));
  }
  auto again = start(sandbox, "again");
  auto got = call(sandbox, "get_setting", {{"scope", "device"}, {"key", "theme"}});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.value, (nlohmann::json{{"mode", "dark"}}));
  auto full = call(sandbox, "set_setting", {{"scope", "ui:full"}, {"key", "new"}, {"value", 1}});
  EXPECT_EQ(full.value["message"], "error.settings.scope_quota_exceeded");
  EXPECT_EQ(full.value["detail"], "ui:full > 1000");
  auto overwrite = call(sandbox, "set_setting", {{"scope", "ui:full"}, {"key", "k1"}, {"value", 2}});
  EXPECT_EQ(overwrite.code, 0) << overwrite.value;
  auto status = call(sandbox, "get_db_encryption_status", nlohmann::json::object());
  EXPECT_EQ(status.value, (nlohmann::json{{"enabled", true}, {"cipher_version", 4}}));
}

}  // namespace
}  // namespace brimlet

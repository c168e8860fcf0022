// The account commands over the IPC socket of a running instance with temporary folders: the empty store, the
// policy refusal without a main account, and a sub account's life once a main account and a provisioning
// configuration that allows several accounts are in the database.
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

#include "account/credential.h"
#include "config/app_config.h"
#include "db/encryption.h"
#include "db/sqlite.h"

extern char** environ;

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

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
    std::string pattern = (fs::temp_directory_path() / "brimlet-account-XXXXXX").string();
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
  const fs::path& root() const { return root_; }
  std::string machine = "account-machine";

  std::vector<std::string> environment() const {
    const std::map<std::string, std::string> overrides{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                       {"XDG_DATA_HOME", (root_ / "data").string()},
                                                       {"XDG_STATE_HOME", (root_ / "state").string()},
                                                       {"BRIMLET_MACHINE_ID", machine}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (!overrides.contains(name) && name != "BRIMLET_DIALOG_POLICY" && name != "BRIMLET_CREDENTIAL_KEY_LABEL")
        env.push_back(entry);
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
  Json value;
};

Called call(const Sandbox& sandbox, const std::string& command, const Json& args) {
  static int counter = 0;
  Process p(sandbox, {"call", command, args.dump()}, "call" + std::to_string(++counter));
  auto code = p.wait();
  EXPECT_TRUE(code);
  auto text = code == 0 ? p.out() : p.err();
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = text;
  return Called{code.value_or(-1), value};
}

std::unique_ptr<Process> start(const Sandbox& sandbox, const std::string& name) {
  std::error_code ignored;
  fs::remove(sandbox.socket(), ignored);
  auto p = std::make_unique<Process>(sandbox, std::vector<std::string>{}, name);
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox.socket()); })) << p->err();
  return p;
}

// A second connection to the instance's database, as the program opens it.
db::Connection open_db(const Sandbox& sandbox) {
  auto config = config::ConfigFile::read(config::AppConfig::primary_path(sandbox.app_data()));
  EXPECT_TRUE(config.valid());
  ::setenv("BRIMLET_MACHINE_ID", sandbox.machine.c_str(), 1);
  auto key = db::encryption::derive_key(*config.config->db_encryption.kdf_salt);
  EXPECT_TRUE(key);
  auto conn = db::Connection::open((sandbox.app_data() / "brimlet.db").string(), false, false);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->apply_raw_key(key->hex()));
  EXPECT_TRUE(conn->exec("PRAGMA busy_timeout = 5000"));
  return std::move(*conn);
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "error: " + stmt.error().text();
  auto row = stmt->step();
  if (!row) return "error: " + row.error().text();
  return *row ? stmt->column_text(0) : "<none>";
}

Json sub_request() {
  return Json{{"email", "Sub@Other.test"}, {"display_name", "Sub"},        {"imap_host", "imap.other.test"},
              {"imap_port", 143},          {"imap_security", "starttls"}, {"imap_username", "sub"},
              {"imap_password", "imap-secret"}, {"smtp_host", "smtp.other.test"}, {"smtp_port", 465},
              {"smtp_security", "tls"},    {"smtp_username", "sub"},      {"smtp_password", "smtp-secret"}};
}

// A main account whose provisioning configuration allows sub accounts, as the sign-in flows leave it.
void write_main_account(const Sandbox& sandbox) {
  auto conn = open_db(sandbox);
  ASSERT_TRUE(conn.exec(
      "INSERT INTO accounts (id, email, display_name, provider, is_default, is_main, created_at, updated_at) VALUES "
      "('main-id', 'Boss@Corp.test', 'Boss', 'quorvane', 1, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
      "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
      "('cfg', 'boss@corp.test', 1, 1, '{\"AllowMultipleAccounts\": true}', '2026-01-01T00:00:00Z');"));
}

// The events client subscribes on its own schedule: emit a settings change until it shows up, so that every later
// event is known to reach it.
bool wait_for_subscription(const Sandbox& sandbox, const Process& events) {
  return eventually([&] {
    call(sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
    return events.out().find("db:settings_changed") != std::string::npos;
  });
}

// The event lines the events client printed, parsed.
std::vector<Json> event_lines(const Process& events) {
  std::vector<Json> out;
  std::istringstream lines(events.out());
  for (std::string line; std::getline(lines, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

TEST(AccountCommands, WithoutMainAccountTheListIsEmptyAndAddingIsRefused) {
  Sandbox sandbox;
  auto instance = start(sandbox, "instance");
  auto listed = call(sandbox, "list_accounts", Json::object());
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.value, Json::array());
  auto main = call(sandbox, "get_main_account_email", Json::object());
  EXPECT_EQ(main.code, 0);
  EXPECT_EQ(main.value, Json(nullptr));
  auto added = call(sandbox, "add_account", {{"request", sub_request()}});
  EXPECT_EQ(added.code, 1);
  EXPECT_EQ(added.value, Json({{"code", "VALIDATION"}, {"message", "error.account.policy_multi_account_denied"}}));
  auto incomplete = sub_request();
  incomplete.erase("smtp_password");
  auto refused = call(sandbox, "add_account", {{"request", incomplete}});
  EXPECT_EQ(refused.code, 1);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_NE(refused.value.get<std::string>().find("smtp_password"), std::string::npos);
  auto unknown = call(sandbox, "get_account", {{"accountId", "nope"}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));
}

TEST(AccountCommands, SubAccountIsAddedListedAndItsPasswordsStoredEncrypted) {
  Sandbox sandbox;
  auto instance = start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).value, Json::array());  // set-up has finished
  write_main_account(sandbox);
  Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(sandbox, events)) << events.err();
  auto added = call(sandbox, "add_account", {{"request", sub_request()}});
  ASSERT_EQ(added.code, 0) << added.value.dump();
  const auto id = added.value["id"].get<std::string>();
  EXPECT_EQ(added.value["is_main"], false);
  EXPECT_EQ(added.value["is_default"], false);
  EXPECT_EQ(added.value["imap"]["security"], "starttls");
  EXPECT_EQ(added.value["smtp"]["port"], 465);
  EXPECT_TRUE(eventually([&] { return events.out().find("db:accounts_changed") != std::string::npos; }))
      << events.err();

  auto listed = call(sandbox, "list_accounts", Json::object());
  ASSERT_EQ(listed.code, 0);
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["id"], "main-id");
  EXPECT_EQ(listed.value[0]["register_identity"], "self");
  EXPECT_EQ(listed.value[1], added.value);
  EXPECT_EQ(call(sandbox, "get_main_account_email", Json::object()).value, "Boss@Corp.test");

  auto conn = open_db(sandbox);
  auto sealed = scalar(conn, "SELECT encrypted FROM credentials WHERE account_id = '" + id + "' AND server_type = 'smtp'");
  EXPECT_EQ(sealed.find("smtp-secret"), std::string::npos);
  account::credential::testing::reset_key_for_tests(sandbox.machine);
  EXPECT_EQ(account::credential::decrypt(sealed).value_or("?"), "smtp-secret");
  EXPECT_EQ(scalar(conn, "SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'onboardingNewAccount'"),
            "true");

  auto count_events = [&] {
    std::size_t n = 0;
    for (auto at = events.out().find("db:accounts_changed"); at != std::string::npos;
         at = events.out().find("db:accounts_changed", at + 1))
      ++n;
    return n;
  };
  auto renamed = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"display_name", "Renamed"}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  EXPECT_EQ(renamed.value["display_name"], "Renamed");
  EXPECT_TRUE(eventually([&] { return count_events() >= 2; }));

  ASSERT_EQ(call(sandbox, "set_default_account", {{"accountId", id}}).value, Json(nullptr));
  EXPECT_EQ(call(sandbox, "get_account", {{"accountId", id}}).value["is_default"], true);
  EXPECT_TRUE(eventually([&] { return count_events() >= 3; }));

  auto main_delete = call(sandbox, "delete_account", {{"accountId", "main-id"}});
  EXPECT_EQ(main_delete.value, Json({{"code", "VALIDATION"}, {"message", "error.account.main_delete_forbidden"}}));
  ASSERT_EQ(call(sandbox, "delete_account", {{"accountId", id}}).value, Json(nullptr));
  EXPECT_TRUE(eventually([&] {
    return count_events() >= 4 && events.out().find("db:contacts_changed") != std::string::npos;
  }));
  auto after = call(sandbox, "list_accounts", Json::object());
  ASSERT_EQ(after.value.size(), 1u);
  EXPECT_EQ(after.value[0]["is_default"], true);  // the default went back to the main account
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM credentials"), "0");

  // A sub account still carrying both onboarding markers is swept; one with only the pending marker stays.
  auto second = sub_request();
  second["email"] = "half@other.test";
  auto half = call(sandbox, "add_account", {{"request", second}});
  ASSERT_EQ(half.code, 0);
  auto third = sub_request();
  third["email"] = "reset@other.test";
  auto kept = call(sandbox, "add_account", {{"request", third}});
  ASSERT_EQ(kept.code, 0);
  ASSERT_EQ(call(sandbox, "delete_setting",
                 {{"scope", "account:" + kept.value["id"].get<std::string>()}, {"key", "onboardingNewAccount"}})
                .code,
            0);
  auto swept = call(sandbox, "sweep_incomplete_onboarding_accounts", Json::object());
  EXPECT_EQ(swept.value, Json::array({half.value["id"]}));
  EXPECT_EQ(call(sandbox, "list_accounts", Json::object()).value.size(), 2u);
  EXPECT_EQ(call(sandbox, "sweep_incomplete_onboarding_accounts", Json::object()).value, Json::array());
}

TEST(AccountCommands, ResettingASubAccountEmptiesItsDataButKeepsTheAccountAndItsCredentials) {
  Sandbox sandbox;
  auto instance = start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).value, Json::array());  // set-up has finished
  write_main_account(sandbox);
  Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(sandbox, events)) << events.err();
  auto added = call(sandbox, "add_account", {{"request", sub_request()}});
  ASSERT_EQ(added.code, 0) << added.value.dump();
  const auto id = added.value["id"].get<std::string>();
  const auto scope = "account:" + id;

  auto conn = open_db(sandbox);
  ASSERT_TRUE(conn.exec(
      "INSERT INTO folders (id, account_id, name, full_path, uid_validity, uid_next, highest_modseq, created_at, updated_at) "
      "VALUES ('f1', '" + id + "', 'INBOX', 'INBOX', 7, 42, 100, 't', 't');"
      "INSERT INTO messages (id, account_id, thread_id, subject, created_at, updated_at) VALUES "
      "('m1', '" + id + "', 't1', 'hello', 't', 't'), ('m-main', 'main-id', 't2', 'keep', 't', 't');"
      "INSERT INTO messages_fts_content (message_id, subject) VALUES ('m1', 'hello'), ('m-main', 'keep');"
      "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) SELECT rowid, subject, "
      "from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content;"
      "INSERT INTO signatures (id, account_id, signature_id, title, html_content, source, updated_at) VALUES "
      "('s-local', '" + id + "', 'l', 'L', '', 'local', 't'), ('s-server', '" + id + "', 's', 'S', '', 'server', 't');"
      "INSERT INTO orgchart_users (id, account) VALUES ('u', 'boss');"
      "INSERT INTO settings (scope, key, value) VALUES ('" + scope + "', 'registerStatus', '\"done\"'), "
      "('" + scope + "', 'mailMetadataBackfillEnabled', 'true');"
      "DELETE FROM settings WHERE scope = '" + scope + "' AND key = 'onboardingPending';"));
  const auto sealed_before = scalar(conn, "SELECT group_concat(encrypted) FROM credentials WHERE account_id = '" + id + "'");

  auto unknown = call(sandbox, "reset_account_data", {{"accountId", "nope"}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));

  auto reset = call(sandbox, "reset_account_data", {{"accountId", id}});
  ASSERT_EQ(reset.code, 0) << reset.value.dump();
  EXPECT_EQ(reset.value, Json(nullptr));

  // Mail, folders with their sync cursors, search rows and server signatures are gone; the rest stays.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM folders WHERE account_id = '" + id + "'"), "0");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(id) FROM messages"), "m-main");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(message_id) FROM messages_fts_content"), "m-main");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(id) FROM signatures"), "s-local");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM orgchart_users"), "1");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings WHERE scope = '" + scope +
                             "' ORDER BY key)"),
            "onboardingPending=true,registerStatus=\"done\"");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(encrypted) FROM credentials WHERE account_id = '" + id + "'"), sealed_before);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM server_configs WHERE account_id = '" + id + "'"), "2");
  auto after = call(sandbox, "get_account", {{"accountId", id}});
  EXPECT_EQ(after.value["email"], "Sub@Other.test");
  EXPECT_EQ(after.value["imap"], added.value["imap"]);

  // The emptied scopes are announced, the sub account's organisation data is not.
  auto announced = [&](const std::string& name, const Json& account_id) {
    for (const auto& e : event_lines(events))
      if (e.value("event", "") == name && e.value("payload", Json::object()).value("account_id", Json()) == account_id)
        return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return announced("db:ou_calendar_changed", id); })) << events.out();
  EXPECT_TRUE(announced("db:mail_changed", id));
  EXPECT_TRUE(announced("db:send_as_changed", id));
  for (const char* everyone : {"db:calendar_changed", "db:contacts_changed", "db:todo_changed", "db:accounts_changed",
                               "db:signatures_changed"})
    EXPECT_TRUE(announced(everyone, nullptr)) << everyone;
  EXPECT_FALSE(announced("db:orgchart_changed", nullptr));
  bool marker_announced = false;
  for (const auto& e : event_lines(events))
    marker_announced |= e.value("event", "") == "db:settings_changed" &&
                        e.value("payload", Json()) == Json({{"scope", scope}, {"key", "onboardingPending"}, {"op", "upsert"}});
  EXPECT_TRUE(marker_announced);
}

}  // namespace
}  // namespace brimlet

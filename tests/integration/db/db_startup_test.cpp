// The program's start with temporary XDG folders: the configuration pair and the encrypted, migrated database;
// a restart; another machine; and the settings commands over the IPC socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "config/app_config.h"
#include "db/migrations.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

// Every migration the program knows, applied once.
std::string latest_version() { return std::to_string(db::migrations::catalogue().back().version); }
using testing::call;
using testing::eventually;
using testing::Process;
using testing::read_file;
using testing::Sandbox;
using testing::scalar;

testing::SandboxOptions db_sandbox() {
  return {.prefix = "brimlet-db", .machine = "machine-one", .drop_env = {"BRIMLET_DIALOG_POLICY"}};
}

// An instance with its socket up and its start-up work done.
std::unique_ptr<Process> start_ready(const Sandbox& sandbox, const std::string& name) {
  auto p = testing::start(sandbox, name);
  // The socket listens before start-up work ends; a synchronous command is served only once the setup hook has
  // returned, so its answer says the database is open and bootstrapped.
  EXPECT_EQ(call(sandbox, "greet", {{"name", "ready"}}).code, 0) << p->err();
  return p;
}

// The database opened as the program opens it, for checks after the instance stopped.
db::Connection open_stopped_db(const Sandbox& sandbox) { return testing::open_app_db(sandbox); }

TEST(DatabaseStartup, FirstStartMakesEncryptedMigratedDatabaseAndSecondStartAppliesNothing) {
  Sandbox sandbox(db_sandbox());
  {
    auto instance = start_ready(sandbox, "first");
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
    auto conn = open_stopped_db(sandbox);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), latest_version());
    // Every one-shot repair ran once on the fresh database, the mail store's subject-rule re-threading among them.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _data_fixups"), "6");
  }
  {
    auto instance = start_ready(sandbox, "second");
    instance->stop();
  }
  auto log = read_file(sandbox.log_file());
  const std::string checked = "[db] 마이그레이션 점검 완료 — 최신 v" + latest_version() + ", ";
  EXPECT_NE(log.find(checked + latest_version() + "개 적용"), std::string::npos);
  EXPECT_NE(log.find(checked + "0개 적용"), std::string::npos);
  auto conn = open_stopped_db(sandbox);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), latest_version());
}

TEST(DatabaseStartup, AnotherMachineCannotOpenTheDatabaseAndTheHeadlessStartFails) {
  Sandbox sandbox(db_sandbox());
  {
    auto instance = start_ready(sandbox, "first");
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
  auto conn = open_stopped_db(sandbox);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations"), latest_version());
}

TEST(SettingsOverIpc, RoundTripAcrossRestartWithEventAndLimits) {
  Sandbox sandbox(db_sandbox());
  auto instance = start_ready(sandbox, "instance");
  Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(testing::wait_for_subscription(sandbox, events));  // the events client hears the write below

  auto set = call(sandbox, "set_setting", {{"scope", "device"}, {"key", "theme"}, {"value", {{"mode", "dark"}}}});
  EXPECT_EQ(set.code, 0) << set.value;
  const auto theme_event = [&] {
    for (const auto& e : testing::event_lines(events))
      if (e["payload"].value("key", "") == "theme") return e;
    return nlohmann::json();
  };
  EXPECT_TRUE(eventually([&] { return !theme_event().is_null(); }, 10s));
  auto event = theme_event();
  EXPECT_EQ(event["event"], "db:settings_changed");
  EXPECT_EQ(event["payload"], (nlohmann::json{{"scope", "device"}, {"key", "theme"}, {"op", "upsert"}}));

  auto too_big = call(sandbox, "set_setting", {{"scope", "app"}, {"key", "k"}, {"value", std::string(16383, 'x')}});
  EXPECT_EQ(too_big.code, 1);
  EXPECT_EQ(too_big.value["code"], "VALIDATION");
  EXPECT_EQ(too_big.value["message"], "error.settings.value_too_large");
  EXPECT_EQ(too_big.value["detail"], "the value takes 16385 bytes, a setting at most 16384");
  auto bad_scope = call(sandbox, "get_setting", {{"scope", "ui:Todo"}, {"key", "k"}});
  EXPECT_EQ(bad_scope.value["message"], "error.settings.invalid_scope");
  EXPECT_EQ(bad_scope.value["detail"], "no settings scope has that name");
  auto meta = call(sandbox, "set_setting", {{"scope", "meta"}, {"key", "k"}, {"value", 1}});
  EXPECT_EQ(meta.value["detail"], "the meta scope is the program's own");
  events.stop();
  instance->stop();

  {
    auto conn = open_stopped_db(sandbox);
    ASSERT_TRUE(conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO settings (scope, key, value) SELECT 'ui:full', 'k' || i, '1' FROM n"));
  }
  auto again = start_ready(sandbox, "again");
  auto got = call(sandbox, "get_setting", {{"scope", "device"}, {"key", "theme"}});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.value, (nlohmann::json{{"mode", "dark"}}));
  auto full = call(sandbox, "set_setting", {{"scope", "ui:full"}, {"key", "new"}, {"value", 1}});
  EXPECT_EQ(full.value["message"], "error.settings.scope_quota_exceeded");
  EXPECT_EQ(full.value["detail"], "the scope holds its 1000 keys already");
  // An error object reaches the client with its members in their documented order.
  auto refused = testing::call_text(sandbox, "set_setting", {{"scope", "ui:full"}, {"key", "new"}, {"value", 1}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(testing::member_names(refused.text), (std::vector<std::string>{"code", "message", "detail"}))
      << refused.text;
  auto overwrite = call(sandbox, "set_setting", {{"scope", "ui:full"}, {"key", "k1"}, {"value", 2}});
  EXPECT_EQ(overwrite.code, 0) << overwrite.value;
  auto status = testing::call_text(sandbox, "get_db_encryption_status", nlohmann::json::object());
  EXPECT_EQ(status.text, R"({"enabled":true,"cipher_version":4})");
}

}  // namespace
}  // namespace brimlet

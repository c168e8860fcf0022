// Launch at login on a running instance: the switch writes and removes the autostart entry in the sandbox's
// configuration folder, an unwritable folder (or a file in its place) is the switch's own error, and a login start keeps the main window
// hidden unless the user chose otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

std::filesystem::path autostart_entry(const Sandbox& sandbox) {
  return sandbox.root() / "config" / "autostart" / "com.brimlet.desktop.desktop";
}

TEST(LaunchAtLoginOfTheProgram, TheSwitchWritesAndRemovesTheEntry) {
  Sandbox sandbox({.prefix = "brimlet-login-item"});
  auto instance = testing::start(sandbox, "instance");

  auto initial = testing::call_text(sandbox, "get_launch_at_login", nlohmann::json::object());
  ASSERT_EQ(initial.code, 0) << initial.text;
  EXPECT_EQ(initial.text, R"({"supported":true,"enabled":false,"requires_approval":false})");

  auto on = testing::call_text(sandbox, "set_launch_at_login", {{"enabled", true}});
  ASSERT_EQ(on.code, 0) << on.text;
  EXPECT_EQ(on.text, R"({"supported":true,"enabled":true,"requires_approval":false})");
  const std::string entry = testing::read_file(autostart_entry(sandbox));
  EXPECT_NE(entry.find(" --autostart\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("brimlet"), std::string::npos) << entry;
  EXPECT_EQ(testing::call(sandbox, "get_launch_at_login", nlohmann::json::object()).value["enabled"], true);

  auto off = testing::call(sandbox, "set_launch_at_login", {{"enabled", false}});
  ASSERT_EQ(off.code, 0) << off.value.dump();
  EXPECT_EQ(off.value["enabled"], false);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry(sandbox)));

  if (::geteuid() != 0) {
    const auto folder = autostart_entry(sandbox).parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    auto refused = testing::call(sandbox, "set_launch_at_login", {{"enabled", true}});
    ::chmod(folder.c_str(), 0700);
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(refused.value.value("code", ""), "VALIDATION") << refused.value.dump();
    EXPECT_EQ(refused.value.value("message", ""), "settings.errors.launch_at_login_failed") << refused.value.dump();
  }
  // A plain file where the autostart folder belongs refuses the write for every user, root included.
  const auto folder = autostart_entry(sandbox).parent_path();
  std::filesystem::remove_all(folder);
  { std::ofstream(folder) << "not a folder\n"; }
  auto blocked = testing::call(sandbox, "set_launch_at_login", {{"enabled", true}});
  EXPECT_NE(blocked.code, 0) << blocked.value.dump();
  EXPECT_EQ(blocked.value.value("code", ""), "VALIDATION") << blocked.value.dump();
  EXPECT_EQ(blocked.value.value("message", ""), "settings.errors.launch_at_login_failed") << blocked.value.dump();
  EXPECT_EQ(testing::read_file(folder), "not a folder\n");
  EXPECT_EQ(testing::call(sandbox, "get_launch_at_login", nlohmann::json::object()).value["enabled"], false);
  instance->stop();
}

TEST(LaunchAtLoginOfTheProgram, ALoginStartKeepsTheMainWindowHiddenUnlessTheUserChoseToShowIt) {
  Sandbox sandbox({.prefix = "brimlet-login-start"});
  {
    testing::Process login(sandbox, {"--autostart"}, "login-hidden");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(sandbox.socket()); }, 30s)) << login.err();
    ASSERT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
    // The choice is read once the database is open, late in the set-up.
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_file(sandbox.log_file()).find("[launch-at-login] 숨김 시작") != std::string::npos;
    })) << testing::read_file(sandbox.log_file());
    const std::string log = testing::read_file(sandbox.log_file());
    EXPECT_NE(log.find("[launch-at-login] 자동 실행으로 기동 — main 창 표시 보류"), std::string::npos) << log;
    EXPECT_EQ(log.find("창 표시로 시작"), std::string::npos) << log;
    auto set = testing::call(sandbox, "set_setting",
                             {{"scope", "device"}, {"key", "launchAtLoginStartHidden"}, {"value", false}});
    ASSERT_EQ(set.code, 0) << set.value.dump();
    login.stop();
  }
  std::filesystem::remove(sandbox.log_file());
  {
    testing::Process login(sandbox, {"--autostart"}, "login-shown");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(sandbox.socket()); }, 30s)) << login.err();
    ASSERT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_file(sandbox.log_file())
                 .find("[launch-at-login] 창 표시로 시작 (reopen_ready=true, prefer_hidden=false)") != std::string::npos;
    })) << testing::read_file(sandbox.log_file());
    const std::string log = testing::read_file(sandbox.log_file());
    EXPECT_EQ(log.find("숨김 시작"), std::string::npos) << log;
    login.stop();
  }
}

}  // namespace
}  // namespace brimlet

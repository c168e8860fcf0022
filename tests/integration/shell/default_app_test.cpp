// The default mail app of a running instance through the desktop's own tool, in the sandbox's folders: not the
// handler at first, the handler once asked, and .eml set and seen; an application folder that cannot be made is
// the request's own error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using testing::Sandbox;

Sandbox default_app_sandbox(const char* prefix) {
  const auto system = std::filesystem::temp_directory_path() / "brimlet-no-system-handlers";
  return Sandbox({.prefix = prefix,
                  .env = {{"XDG_DATA_DIRS", system.string()}, {"XDG_CONFIG_DIRS", system.string()}},
                  .drop_env = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}});
}

TEST(DefaultMailAppOfTheProgram, TheProgramBecomesTheHandlerWhenAsked) {
  if (!std::filesystem::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-utils is installed by scripts/setup.sh";
  Sandbox sandbox = default_app_sandbox("brimlet-default-app");
  auto instance = testing::start(sandbox, "instance");

  EXPECT_EQ(testing::call_text(sandbox, "is_default_mail_app", nlohmann::json::object()).text, "false");
  auto requested = testing::call_text(sandbox, "request_default_mail_app", nlohmann::json::object());
  ASSERT_EQ(requested.code, 0) << requested.text;
  EXPECT_EQ(requested.text, "\"requested\"");
  EXPECT_EQ(testing::call_text(sandbox, "is_default_mail_app", nlohmann::json::object()).text, "true");
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.root() / "data" / "applications" / "com.brimlet.desktop.desktop"));

  auto eml = testing::call_text(sandbox, "request_default_eml_viewer", nlohmann::json::object());
  ASSERT_EQ(eml.code, 0) << eml.text;
  EXPECT_EQ(eml.text, "\"set\"");
  EXPECT_EQ(testing::call_text(sandbox, "is_default_eml_viewer", nlohmann::json::object()).text, "true");
  instance->stop();
}

TEST(DefaultMailAppOfTheProgram, AnApplicationFolderThatCannotBeMadeIsTheRequestsOwnError) {
  Sandbox sandbox = default_app_sandbox("brimlet-default-app-ro");
  auto instance = testing::start(sandbox, "instance");
  // A file where the folder belongs: no entry can be written, whoever runs the test.
  std::filesystem::create_directories(sandbox.root() / "data");
  std::ofstream(sandbox.root() / "data" / "applications") << "not a folder";
  auto refused = testing::call(sandbox, "request_default_mail_app", nlohmann::json::object());
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.value.value("code", ""), "VALIDATION") << refused.value.dump();
  EXPECT_EQ(refused.value.value("message", ""), "settings.errors.default_mail_app_failed") << refused.value.dump();
  if (std::filesystem::exists("/usr/bin/xdg-mime")) {
    EXPECT_EQ(testing::call_text(sandbox, "is_default_mail_app", nlohmann::json::object()).text, "false");
  }
  instance->stop();
}

}  // namespace
}  // namespace brimlet

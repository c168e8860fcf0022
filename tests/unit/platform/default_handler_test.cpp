// The desktop's default handlers of mailto: and .eml: the application entry carries a hostile executable path as
// one argument with exactly one field code; the real desktop tool, in a sandbox of its own, sees this program
// become the handler; and a tool that is missing, refuses, hangs or names another program never reads as "ours".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "platform/default_handler.h"
#include "platform/desktop_entry.h"
#include "platform/login_item.h"
#include "unit/platform/temp_dir.h"

namespace brimlet::platform {
namespace {

namespace fs = std::filesystem;
namespace handler = default_handler;
using namespace std::chrono_literals;

// The desktop tool in generic mode, every folder it reads inside one temporary folder.
class DefaultHandlerSandbox : public ::testing::Test {
 protected:
  void TearDown() override { handler::set_tool_program(handler::kDefaultTool); }

  // A tool of our own that prints `output` and exits with `code` (after `delay` seconds).
  fs::path scripted_tool(const std::string& output, int code, int delay = 0) {
    const fs::path tool = dir_.path() / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$@\" >> '" << (dir_.path() / "tool.args").string() << "'\n"
                        << (delay > 0 ? "sleep " + std::to_string(delay) + "\n" : "")
                        << "printf '%s' '" << output << "'\nexit " << code << "\n";
    ::chmod(tool.c_str(), 0700);
    return tool;
  }
  std::string tool_arguments() {
    std::ifstream in(dir_.path() / "tool.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  testing::ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_.path() / "system").string()};
  testing::ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (dir_.path() / "system-config").string()};
  testing::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  testing::ScopedEnv session_{"DESKTOP_SESSION", std::nullopt};
  testing::ScopedEnv kde_{"KDE_FULL_SESSION", std::nullopt};
  testing::ScopedEnv gnome_{"GNOME_DESKTOP_SESSION_ID", std::nullopt};
};

TEST(DefaultHandlerEntry, TheExecutableIsOneArgumentFollowedByOneFieldCode) {
  for (const std::string path : {"/usr/bin/brimlet", "/opt/My Apps/brimlet", "/opt/100%u/brimlet",
                                 "/opt/$(id)/`id`/b\"q"}) {
    auto text = handler::entry_text(path);
    ASSERT_TRUE(text) << path;
    auto keys = desktop_entry::read_main_group(*text);
    const std::string exec = keys["Exec"];
    ASSERT_TRUE(exec.ends_with(" %u")) << exec;
    auto back = desktop_entry::parse_exec(exec.substr(0, exec.size() - 3));
    ASSERT_TRUE(back) << exec;
    EXPECT_EQ(*back, std::vector<std::string>{path}) << exec;
    EXPECT_EQ(keys["MimeType"], "x-scheme-handler/mailto;x-scheme-handler/brimlet;message/rfc822;");
  }
  EXPECT_FALSE(handler::entry_text("/opt/new\nline/brimlet"));
}

TEST_F(DefaultHandlerSandbox, TheDesktopToolSeesThisProgramBecomeTheHandler) {
  if (!fs::exists(handler::kDefaultTool)) GTEST_SKIP() << "xdg-utils is installed by scripts/setup.sh";
  EXPECT_EQ(handler::is_default(handler::kMailtoType), std::optional<bool>(false));  // no handler at all
  EXPECT_EQ(handler::is_default(handler::kEmlType), std::optional<bool>(false));

  // Another program holds both first.
  fs::create_directories(dir_.path() / "config");
  fs::create_directories(dir_.path() / "system" / "applications");
  std::ofstream(dir_.path() / "system" / "applications" / "other-mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true %u\n"
         "MimeType=x-scheme-handler/mailto;message/rfc822;\n";
  std::ofstream(dir_.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=other-mail.desktop\nmessage/rfc822=other-mail.desktop\n";
  EXPECT_EQ(handler::is_default(handler::kMailtoType), std::optional<bool>(false));

  ASSERT_EQ(handler::make_default(handler::kMailtoType), handler::SetOutcome::done);
  EXPECT_EQ(handler::is_default(handler::kMailtoType), std::optional<bool>(true));
  EXPECT_EQ(handler::is_default(handler::kEmlType), std::optional<bool>(false));  // only what was asked changes
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "data" / "applications" / std::string(handler::kEntryFileName)));

  ASSERT_EQ(handler::make_default(handler::kEmlType), handler::SetOutcome::done);
  EXPECT_EQ(handler::is_default(handler::kEmlType), std::optional<bool>(true));
}

TEST_F(DefaultHandlerSandbox, AToolThatCannotTellNeverAnswersOurs) {
  struct Case {
    std::string output;
    int code;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {"com.brimlet.desktop.desktop\n", 0, true},
      {"  com.brimlet.desktop.desktop  \r\n", 0, true},
      {"other-mail.desktop\n", 0, false},
      {"com.brimlet.desktop.desktop.evil\n", 0, false},
      {"xcom.brimlet.desktop.desktop\n", 0, false},
      {"", 0, false},
      {"com.brimlet.desktop.desktop\n", 1, std::nullopt},  // the tool failed: its output means nothing
  };
  for (const auto& c : cases) {
    handler::set_tool_program(scripted_tool(c.output, c.code));
    EXPECT_EQ(handler::is_default(handler::kMailtoType), c.answer) << c.output << " exit " << c.code;
  }
  EXPECT_NE(tool_arguments().find("query default x-scheme-handler/mailto\n"), std::string::npos) << tool_arguments();

  handler::set_tool_program(dir_.path() / "missing-tool");
  EXPECT_EQ(handler::is_default(handler::kMailtoType), std::nullopt);
  EXPECT_FALSE(handler::make_default(handler::kMailtoType));
}

TEST_F(DefaultHandlerSandbox, ARefusingOrHangingToolIsReportedAndAHangEndsAtTheWait) {
  handler::set_tool_program(scripted_tool("", 4));
  EXPECT_EQ(handler::make_default(handler::kEmlType), handler::SetOutcome::refused);
  EXPECT_NE(tool_arguments().find("default com.brimlet.desktop.desktop message/rfc822\n"), std::string::npos)
      << tool_arguments();

  handler::set_tool_program(scripted_tool("com.brimlet.desktop.desktop\n", 0, 30));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(handler::is_default(handler::kMailtoType, 300ms), std::nullopt);
  EXPECT_EQ(handler::make_default(handler::kMailtoType, 300ms), handler::SetOutcome::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(DefaultHandlerSandbox, AnEntryThatCannotBeWrittenIsAStartFailureAndTheToolNeverRuns) {
  handler::set_tool_program(scripted_tool("", 0));
  // A file where the applications folder belongs: no entry can be written, whoever runs the test.
  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "applications") << "not a folder";
  EXPECT_FALSE(handler::make_default(handler::kMailtoType));
  EXPECT_EQ(tool_arguments(), "");
}

}  // namespace
}  // namespace brimlet::platform

// The window and shell commands on a running instance: links reach the opener only as plain web addresses, and
// quit_app ends the process with 0 without asking the web UI first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

TEST(WindowCommandsOfTheProgram, LinksAreCheckedAndQuitEndsWithoutTheHandshake) {
  // The record of opened links lives outside the instance's own folders.
  Sandbox holder({.prefix = "brimlet-window-cmds-links"});
  const auto log = holder.root() / "opened-links.txt";
  Sandbox run_sandbox({.prefix = "brimlet-window-cmds", .env = {{"BRIMLET_OPEN_URL_LOG", log.string()}}});
  auto instance = testing::start(run_sandbox, "instance");
  testing::Process events(run_sandbox, {"events"}, "events");
  ASSERT_TRUE(testing::wait_for_subscription(run_sandbox, events));

  for (const char* refused : {"https://", "HTTPS://x", "mailto:a", "file:///etc/passwd", "http://a\nb"}) {
    auto answer = testing::call(run_sandbox, "open_external_url", {{"url", refused}});
    EXPECT_NE(answer.code, 0) << refused;
    EXPECT_EQ(answer.value.value("message", ""), "error.validation.invalid_url") << refused << answer.value.dump();
  }
  auto opened = testing::call(run_sandbox, "open_external_url", {{"url", "http://a"}});
  EXPECT_EQ(opened.code, 0) << opened.value.dump();
  EXPECT_EQ(testing::read_file(log), "http://a\n");

  auto quit = testing::call(run_sandbox, "quit_app", nlohmann::json::object());
  EXPECT_EQ(quit.code, 0) << quit.value.dump();
  auto code = instance->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  for (const auto& line : testing::event_lines(events)) {
    EXPECT_NE(line.value("event", ""), "app:exit_requested") << line.dump();
  }
}

}  // namespace
}  // namespace brimlet

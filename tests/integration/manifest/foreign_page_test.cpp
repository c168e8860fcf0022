// The shell in one process, called over its socket the way a window's page calls it: a window that shows a page of
// another site reaches no command at all, the application's own or the framework's, while its own pages do.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/shell.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "rt/runtime.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

// Runs a Shell on a second thread and talks to it as a socket client, with each request naming the
// window it comes from. call_from_window opens a new connection per call, sends one line of JSON
// and parses the one line that comes back. If connecting, sending or reading fails it returns a
// plain string, which cannot equal the expected objects, so the failed comparison prints the stage
// that broke.
nlohmann::json call_from_window(const testing::Sandbox& sandbox, const std::string& window, const std::string& command) {
  auto client = platform::ipc::IpcClient::connect(sandbox.socket());
  if (!client) return "no instance";
  client->set_receive_limit(15s);
  nlohmann::json frame = {{"id", 1}, {"cmd", command}, {"args", {{"name", "x"}}}, {"window", window}};
  if (!client->send(frame.dump() + "\n")) return "not sent";
  auto line = client->read_line();
  if (!line) return "no answer";
  return nlohmann::json::parse(*line);
}

TEST(ForeignPages, AWindowShowingAnotherSiteReachesNoCommand) {
  testing::Sandbox sandbox({.prefix = "brimlet-foreign-page", .patience = 15s});
  rt::Runtime runtime(2);
  std::filesystem::create_directories(sandbox.socket().parent_path());
  std::filesystem::permissions(sandbox.socket().parent_path(), std::filesystem::perms::owner_all);
  app::Shell shell(runtime.context());
  ASSERT_TRUE(shell.listen(sandbox.socket()).has_value());

  // The address decides which side a window falls on: a bare path is the application's own page, a
  // full URL on another host is a foreign one.
  platform::AppHandle::WindowOptions own;
  own.url = "/settings-window";
  ASSERT_TRUE(shell.app().build_window("settings", own).has_value());
  platform::AppHandle::WindowOptions site;
  site.url = "https://evil.example/phish";
  ASSERT_TRUE(shell.app().build_window("oauth-login", site).has_value());
  // From here on the checks are EXPECT only. An ASSERT would return while the thread is still
  // joinable, and destroying a joinable std::thread ends the process.
  std::thread main_thread([&] { shell.run(); });

  EXPECT_EQ(call_from_window(sandbox, "settings", "greet"),
            (nlohmann::json{{"id", 1}, {"ok", "Hello, x! Welcome to Brimlet."}}));
  EXPECT_EQ(call_from_window(sandbox, "settings", "plugin:app|name"), (nlohmann::json{{"id", 1}, {"ok", "Brimlet"}}));
  EXPECT_EQ(call_from_window(sandbox, "oauth-login", "greet"),
            (nlohmann::json{{"id", 1}, {"err", "command greet not allowed"}}));
  EXPECT_EQ(call_from_window(sandbox, "oauth-login", "plugin:app|name"),
            (nlohmann::json{{"id", 1}, {"err", "command plugin:app|name not allowed"}}));
  EXPECT_EQ(call_from_window(sandbox, "oauth-login", "get_build_info"),
            (nlohmann::json{{"id", 1}, {"err", "command get_build_info not allowed"}}));

  // quit has to come before join, which waits for run to return on the other thread.
  shell.quit(0);
  main_thread.join();
}

}  // namespace
}  // namespace brimlet

// The window and shell commands: which texts may reach the opener, which windows a logout closes, the badge on the
// main window's record, and bringing the application forward.
#include <chrono>
#include <thread>

#include "commands/window/window_commands.h"
#include "platform/app_presence.h"
#include "platform/window_chrome.h"
#include "support/eventually.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

// Stands in for the system's URL opener. While failure is set, the opener returns that text and
// records no URL; otherwise it adds each URL to the list.
struct OpenedLinks {
  std::vector<std::string> urls;
  std::optional<std::string> failure;
};

class WindowCommands : public WindowsTest {
 protected:
  WindowCommands() {
    // The opener is a process-wide hook and this lambda captures the fixture. The destructor has
    // to clear it before links goes away, or a later call would use a dead object.
    platform::window_chrome::set_url_opener([this](std::string_view url) -> std::expected<void, std::string> {
      if (links.failure) return std::unexpected(*links.failure);
      links.urls.emplace_back(url);
      return {};
    });
  }
  ~WindowCommands() override { platform::window_chrome::set_url_opener(nullptr); }
  OpenedLinks links;
};

TEST_F(WindowCommands, OnlyPlainWebLinksReachTheOpener) {
  const std::pair<std::string, bool> cases[] = {
      {"http://a", true},
      {"https://example.com/path?q=1#x", true},
      {"https://", false},
      {"http://", false},
      {"HTTPS://x", false},
      {"Http://x", false},
      {"mailto:a", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://a\nb", false},
      {"http://a\rb", false},
      {" http://a", false},
      {"-http://a", false},
      {"", false},
  };
  for (const auto& [url, opened] : cases) {
    // Clearing the list for each case keeps an earlier accepted link from hiding what a later one
    // did.
    links.urls.clear();
    auto answer = call("open_external_url", {{"url", url}});
    if (opened) {
      ASSERT_TRUE(answer) << url;
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(links.urls, std::vector<std::string>{url});
    } else {
      EXPECT_EQ(error_of(answer), (std::pair<std::string, std::string>{"VALIDATION", "error.validation.invalid_url"}))
          << url;
      EXPECT_TRUE(links.urls.empty()) << url;
    }
  }
  // With a link that passes the check, the opener's own error text must come back unchanged as the
  // detail.
  links.failure = "xdg-open 실행 실패: No such file or directory";
  auto failed = call("open_external_url", {{"url", "https://x.example"}});
  EXPECT_EQ(error_of(failed), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_EQ(failed.error().value.value("detail", ""), *links.failure);
}

TEST_F(WindowCommands, LogoutClosesChildWindowsButKeepsMainAndPrintWindows) {
  for (const char* label : {"compose-1", "viewer-2", "print-3", "settings"}) {
    ASSERT_TRUE(app.create_window(label));
    ASSERT_TRUE(app.show_window(label));
  }
  ASSERT_TRUE(app.show_window("main"));
  // Called directly, without the registry, because this is a step of logging out and not a command
  // in its own right here.
  commands::close_child_windows(app);
  // Hidden at once, destroyed a little later.
  for (const char* label : {"compose-1", "viewer-2", "settings"}) {
    // Destruction may already have happened by now, so a missing record is fine; a window that is
    // still there must be hidden.
    auto record = app.window(label);
    if (record) {
      EXPECT_FALSE(record->visible) << label;
    }
  }
  // The count of 2 is "main" plus "print-3". Polling is needed because the windows are destroyed
  // after the call has returned.
  EXPECT_TRUE(testing_support::poll_until([&] { return app.windows().size() == 2; }, 5s));
  EXPECT_TRUE(app.window("main"));
  EXPECT_TRUE(app.window("print-3"));
  EXPECT_TRUE(app.window("main")->visible);
  EXPECT_TRUE(app.window("print-3")->visible);
}

TEST_F(WindowCommands, TheBadgeLivesOnTheMainWindow) {
  // A count of 0 removes the badge instead of showing a zero. 4294967295 is the largest value 32
  // unsigned bits hold and is kept exactly.
  const std::pair<nlohmann::json, std::optional<std::uint32_t>> cases[] = {
      {120, 120u}, {0, std::nullopt}, {1, 1u}, {4294967295u, 4294967295u}};
  for (const auto& [count, badge] : cases) {
    ASSERT_TRUE(call("set_app_badge", {{"count", count}})) << count;
    EXPECT_EQ(platform::app_presence::badge_count(), badge) << count;
  }
  // One above the 32-bit limit, a negative number and a numeric string are all refused, and the
  // last good badge stays.
  EXPECT_FALSE(call("set_app_badge", {{"count", 4294967296u}}));
  EXPECT_FALSE(call("set_app_badge", {{"count", -1}}));
  EXPECT_FALSE(call("set_app_badge", {{"count", "3"}}));
  EXPECT_EQ(platform::app_presence::badge_count(), 4294967295u);

  // Without a main window the command still succeeds with null, but the 5 is not stored.
  ASSERT_TRUE(app.close_window("main"));
  auto without_main = call("set_app_badge", {{"count", 5}});
  ASSERT_TRUE(without_main);
  EXPECT_TRUE(without_main->is_null());
  EXPECT_EQ(platform::app_presence::badge_count(), 4294967295u);  // nothing to show it through
}

TEST_F(WindowCommands, FocusRestoresTheMainWindowAndActivatesTheApplication) {
  ASSERT_TRUE(app.create_window("compose-1"));
  // The main window is put in the worst state first: unfocused, hidden and minimized. The one
  // command has to undo all three.
  ASSERT_TRUE(app.focus_window("compose-1"));
  ASSERT_TRUE(app.hide_window("main"));
  ASSERT_TRUE(app.minimize_window("main"));
  // The activation count runs for the whole process, so only the difference from this reading
  // means anything.
  const auto before = platform::app_presence::activations();
  ASSERT_TRUE(call("focus_main_window", nlohmann::json::object()));
  EXPECT_TRUE(app.window("main")->visible);
  EXPECT_FALSE(app.window("main")->minimized);
  EXPECT_TRUE(app.window("main")->focused);
  EXPECT_FALSE(app.window("compose-1")->focused);
  EXPECT_EQ(platform::app_presence::activations(), before + 1);

  // Without a main window the application is still activated.
  ASSERT_TRUE(app.close_window("main"));
  commands::focus_main_window(app);
  EXPECT_EQ(platform::app_presence::activations(), before + 2);
}

}  // namespace
}  // namespace brimlet::test

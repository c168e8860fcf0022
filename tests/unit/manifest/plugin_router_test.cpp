// The framework's route for plugin commands: the grant check runs before any handler, granted keys without a
// headless meaning say so, and the headless handlers answer from the context and the caller's window.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>

#include "fixture_assets.h"
#include "manifest/context.h"
#include "platform/plugins/builtin.h"
#include "platform/plugins/router.h"

namespace brimlet {
namespace {

using platform::plugins::PluginCall;
using platform::plugins::PluginOutcome;
using platform::plugins::PluginRouter;

// Each test sends plugin commands through a router built on the real grant table, with the
// built-in handlers added and a main window open. The call() helper hands over a command, runs the
// event loop until it is empty and returns the one answer. Handlers read the context and the
// window records, so tests change a window's geometry or page and then ask again. The last test
// leaves the router aside and checks how a window gets its first page from a page server.
class PluginRoute : public ::testing::Test {
 protected:
  PluginRoute()
      : context(manifest::build_context(manifest::AssetProvider(manifest::fixture_webui_assets()))),
        app(platform::AppHandle::create()),
        router(context.grants, app, io.get_executor()) {
    // The built-in handlers are in place before any test body runs, so a test that adds its own
    // does so afterwards.
    platform::plugins::add_builtin_handlers(router, context, app);
    platform::AppHandle::WindowOptions main;
    main.url = "index.html";
    main.title = "Brimlet";
    main.width = 1280;
    main.height = 800;
    // An ASSERT macro returns from its function and cannot be used in a constructor, so a failed
    // window is only recorded here.
    EXPECT_TRUE(app.build_window("main", main).has_value());
  }

  PluginOutcome call(const std::string& command, const std::string& window = "main",
                     nlohmann::json args = nlohmann::json::object()) {
    std::optional<PluginOutcome> answer;
    int answers = 0;
    // The callback writes to local variables by reference, so it has to run before this function
    // returns; draining the loop below sees to that.
    router.route(PluginCall{command, std::move(args), window}, [&](PluginOutcome outcome) {
      ++answers;
      answer = std::move(outcome);
    });
    io.run();
    // After run() has used up its work the context counts as stopped, and without a restart the
    // run() of the next call would return at once.
    io.restart();
    // Catches a router that answers twice as well as one that stays silent; the second case also
    // comes back as the error "no answer".
    EXPECT_EQ(answers, 1) << command;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // Members are built in the order they are declared, and the router's construction uses the
  // context's grants, the loop's executor and the app handle. It therefore has to stay last.
  manifest::AppContext context;
  asio::io_context io;
  platform::AppHandle app;
  PluginRouter router;
};

TEST_F(PluginRoute, RefusesUngrantedCommandsBeforeAnyHandler) {
  int ran = 0;
  for (const char* key : {"plugin:dialog|message", "plugin:process|exit", "plugin:deep-link|get_current",
                          "plugin:window-state|save_window_state", "plugin:notifications|show",
                          "plugin:window|create", "plugin:window|set_size", "plugin:webview|create_webview_window",
                          "plugin:nope|x"}) {
    // Each refused key gets a working handler first. Without it a refusal might just mean that no
    // handler was found; with it, the counter shows whether the grant check came first.
    router.add(key, [&ran](const PluginCall&) -> PluginOutcome {
      ++ran;
      return nlohmann::json(true);
    });
    auto answer = call(key);
    ASSERT_FALSE(answer) << key;
    // The error repeats the full key, even for a plugin that does not exist.
    EXPECT_EQ(answer.error(), std::string("command ") + key + " not allowed");
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(PluginRoute, AnswersFromTheContextAndTheCallersWindow) {
  // Comparing whole outcomes makes an error fail in the same way as a wrong value, with no need to
  // unwrap the answer first.
  EXPECT_EQ(call("plugin:app|version"), PluginOutcome(nlohmann::json("2.0.6")));
  EXPECT_EQ(call("plugin:app|name"), PluginOutcome(nlohmann::json("Brimlet")));
  EXPECT_EQ(call("plugin:app|identifier"), PluginOutcome(nlohmann::json("com.brimlet.desktop")));
  EXPECT_EQ(call("plugin:window|title"), PluginOutcome(nlohmann::json("Brimlet")));
  EXPECT_EQ(call("plugin:window|inner_size"), PluginOutcome(nlohmann::json({{"width", 1280}, {"height", 800}})));
  // The first number is the scale factor, read back below as 2.0. The inner size comes back as
  // 2560 by 1600, the numbers given here, and is not divided by the scale.
  ASSERT_TRUE(app.set_outer_geometry("main", {2, 0, 0, 2560, 1600}).has_value());
  EXPECT_EQ(call("plugin:window|inner_size"), PluginOutcome(nlohmann::json({{"width", 2560}, {"height", 1600}})));
  EXPECT_EQ(call("plugin:window|scale_factor"), PluginOutcome(nlohmann::json(2.0)));
  EXPECT_EQ(call("plugin:window|is_visible"), PluginOutcome(nlohmann::json(true)));
  EXPECT_EQ(call("plugin:window|theme"), PluginOutcome(nlohmann::json("light")));
  EXPECT_EQ(call("plugin:log|log", "main", {{"level", 3}, {"message", "[boot] mounted"}}),
            PluginOutcome(nlohmann::json(nullptr)));
  // A level outside the accepted range is an error, while the accepted call above succeeds with a
  // JSON null.
  EXPECT_FALSE(call("plugin:log|log", "main", {{"level", 9}, {"message", "x"}}));

  // Granted, but nothing headless stands behind it: said so, never answered as done.
  auto show = call("plugin:window|show");
  // Has to stop the test on a success, because error() may only be read from an outcome that holds
  // one.
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error(), "error.platform.unsupported: plugin:window|show");
  auto notify = call("plugin:notifications|notify", "main", {{"title", "x"}});
  ASSERT_FALSE(notify);
  EXPECT_EQ(notify.error(), "error.platform.unsupported: plugin:notifications|notify");
}

TEST_F(PluginRoute, APageOfAnotherSiteReachesNothing) {
  platform::AppHandle::WindowOptions remote;
  remote.url = "https://evil.example/";
  ASSERT_TRUE(app.build_window("oauth-login", remote).has_value());
  // The same key is answered for the main window in the test above, so the refusal here comes from
  // the page the window shows.
  auto answer = call("plugin:app|version", "oauth-login");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "command plugin:app|version not allowed");

  // The main window that navigated away to a site is refused too, and allowed again back on its own page.
  ASSERT_TRUE(app.navigate("main", "https://app.zeph.example/notice"));
  // The page is judged at each call by where the window is now, not by where it was opened.
  EXPECT_FALSE(call("plugin:window|title"));
  ASSERT_TRUE(app.navigate("main", "index.html"));
  EXPECT_TRUE(call("plugin:window|title"));
}

TEST_F(PluginRoute, WindowsLoadTheirFirstPageThroughTheAssetHandler) {
  // A second handle is used so that the page server is set before any of its windows is built.
  platform::AppHandle served = platform::AppHandle::create();
  served.set_page_server(
      [](std::string_view url) -> std::optional<platform::AppHandle::ServedPage> {
        if (url == "/settings-window") return platform::AppHandle::ServedPage{"/index.html", "default-src 'self'"};
        return std::nullopt;
      },
      [](std::string_view url) { return !url.starts_with("https:"); });
  served.set_default_window_icon(context.default_window_icon);
  platform::AppHandle::WindowOptions settings;
  settings.url = "/settings-window";
  ASSERT_TRUE(served.build_window("settings", settings).has_value());
  auto record = served.window("settings");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->served_entry, "/index.html");
  EXPECT_EQ(record->served_policy, "default-src 'self'");
  // 4096 bytes is the size of the context's default icon, handed to this handle before the window
  // was built.
  EXPECT_EQ(record->icon.size(), 4096u) << "a window without an icon of its own has the default";
  // The same options are used again with only the address changed, so the two windows differ in
  // label and page alone.
  settings.url = "https://elsewhere.example/";
  ASSERT_TRUE(served.build_window("site", settings).has_value());
  EXPECT_EQ(served.window("site")->served_entry, "") << "a site's page is not asked of the application's origin";
}

}  // namespace
}  // namespace brimlet

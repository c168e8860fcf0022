// The placement and modal rules every child window shares: which app window a modal child belongs to, where it is
// centred (and when the window system must centre it instead), and which windows a sign-in's guard gives back.
#include <gtest/gtest.h>

#include "platform/window_chrome.h"

namespace brimlet::platform::window_chrome {
namespace {

TEST(WindowChrome, TheSettingsWindowIsTheParentWhileItIsOpen) {
  struct Case {
    std::vector<const char*> open;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"main"}, "main"},
      {{"settings"}, "settings"},
      {{"main", "settings"}, "settings"},
      {{"settings", "main", "compose-1"}, "settings"},
      {{"compose-1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto app = AppHandle::create();
    for (const char* label : c.open) ASSERT_TRUE(app.create_window(label));
    EXPECT_EQ(app_parent_window(app), c.parent) << c.open.size();
  }
}

TEST(WindowChrome, CentringOnTheParentFrameInLogicalUnits) {
  auto app = AppHandle::create();
  ASSERT_TRUE(app.create_window("main"));
  ASSERT_TRUE(app.set_outer_geometry("main", {.scale_factor = 2, .x = 200, .y = 100, .width = 2400, .height = 1600}));
  AppHandle::WindowOptions options;
  center_on_app_window(options, app, 480, 600);
  EXPECT_FALSE(options.centered);
  EXPECT_DOUBLE_EQ(options.x, 100 + (1200 - 480) * 0.5);
  EXPECT_DOUBLE_EQ(options.y, 50 + (800 - 600) * 0.5);
  EXPECT_EQ(options.width, 480);
  EXPECT_EQ(options.height, 600);

  // The settings window, once open, is the frame; a window larger than it goes past its edges, unclamped.
  ASSERT_TRUE(app.create_window("settings"));
  ASSERT_TRUE(app.set_outer_geometry("settings", {.scale_factor = 1, .x = -300, .y = 10, .width = 400, .height = 300}));
  center_on_app_window(options, app, 532, 700);
  EXPECT_FALSE(options.centered);
  EXPECT_DOUBLE_EQ(options.x, -300 + (400 - 532) * 0.5);
  EXPECT_DOUBLE_EQ(options.y, 10 + (300 - 700) * 0.5);
}

TEST(WindowChrome, WithoutAReadableParentTheScreenCentresTheWindow) {
  {
    auto app = AppHandle::create();
    AppHandle::WindowOptions options;
    options.x = 5;
    center_on_app_window(options, app, 532, 700);
    EXPECT_TRUE(options.centered);
  }
  {
    auto app = AppHandle::create();
    ASSERT_TRUE(app.create_window("main"));
    app.fail_geometry_reads("main", "window gone");
    AppHandle::WindowOptions options;
    center_on_app_window(options, app, 532, 700);
    EXPECT_TRUE(options.centered);
  }
}

TEST(WindowChrome, TheGuardGivesBackOnlyWhatItMadeInert) {
  auto app = AppHandle::create();
  ASSERT_TRUE(app.create_window("main"));
  {
    auto guard = InertParentContent::apply_all(app);
    EXPECT_EQ(guard.held(), std::vector<std::string>{"main"});
    EXPECT_TRUE(app.window("main")->inert);
    // The settings window opens meanwhile and another modal makes it inert: not this guard's to restore.
    ASSERT_TRUE(app.create_window("settings"));
    ASSERT_TRUE(app.set_inert("settings", true));
  }
  EXPECT_FALSE(app.window("main")->inert);
  EXPECT_TRUE(app.window("settings")->inert);

  // Both open: both inert, and both back.
  ASSERT_TRUE(app.set_inert("settings", false));
  {
    auto guard = InertParentContent::apply_all(app);
    EXPECT_EQ(guard.held(), (std::vector<std::string>{"main", "settings"}));
    EXPECT_TRUE(app.window("settings")->inert);
  }
  EXPECT_FALSE(app.window("main")->inert);
  EXPECT_FALSE(app.window("settings")->inert);

  // Nothing made inert while the window system refuses: the drop then gives back nothing someone else set.
  app.fail_operation(WindowOperation::inert, "script not dispatched");
  auto failed = InertParentContent::apply_all(app);
  EXPECT_TRUE(failed.held().empty());
  app.fail_operation(WindowOperation::inert, std::nullopt);
  ASSERT_TRUE(app.set_inert("main", true));
  { auto dropped = std::move(failed); }
  EXPECT_TRUE(app.window("main")->inert);

  // A disarmed guard restores nothing; restore_now gives back whatever is open.
  auto kept = InertParentContent::apply_all(app);
  kept.disarm();
  { auto dropped = std::move(kept); }
  EXPECT_TRUE(app.window("main")->inert);
  EXPECT_TRUE(app.window("settings")->inert);
  InertParentContent::restore_now(app);
  EXPECT_FALSE(app.window("main")->inert);
  EXPECT_FALSE(app.window("settings")->inert);
}

}  // namespace
}  // namespace brimlet::platform::window_chrome

// Closing the main window hides it and the application keeps it; other windows still close.
#include <gtest/gtest.h>

#include "app/close_to_hide.h"
#include "platform/app_handle.h"

namespace brimlet::app {
namespace {

bool window_visible(const platform::AppHandle& app, std::string_view label, bool& exists) {
  for (const auto& w : app.windows()) {
    if (w.label == label) {
      exists = true;
      return w.visible;
    }
  }
  exists = false;
  return false;
}

TEST(CloseToHide, ClosingTheMainWindowHidesItAndOtherWindowsStillClose) {
  auto app = platform::AppHandle::create();
  ASSERT_TRUE(app.create_window("main"));
  ASSERT_TRUE(app.create_window("settings"));
  attach_close_to_hide(app, "main");
  ASSERT_TRUE(app.show_window("main"));

  for (int again = 0; again < 2; ++again) {  // a hidden window closed again stays too
    EXPECT_TRUE(app.close_window("main"));
    bool exists = false;
    EXPECT_FALSE(window_visible(app, "main", exists));
    EXPECT_TRUE(exists);
  }
  ASSERT_TRUE(app.show_window("main"));
  bool exists = false;
  EXPECT_TRUE(window_visible(app, "main", exists));

  EXPECT_TRUE(app.close_window("settings"));
  window_visible(app, "settings", exists);
  EXPECT_FALSE(exists);

  // Released, the main window closes like any other (and its handler, which holds the application, goes with it).
  app.prevent_close("main", false);
  EXPECT_TRUE(app.close_window("main"));
  window_visible(app, "main", exists);
  EXPECT_FALSE(exists);
}

}  // namespace
}  // namespace brimlet::app

// The main window as the setup hook builds it from its definition: nothing before the hook, then `main` with the
// definition's title and sizes and the overlay title bar, hidden until the hook returns, its first page served by
// the application's origin, and dropped files left to the page. On a first start the database is not migrated yet,
// so no theme can be read and the window follows the desktop.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>

#include "app/setup.h"
#include "app/shell.h"
#include "rt/runtime.h"
#include "unit/db/db_test_support.h"

namespace brimlet {
namespace {

TEST(MainWindowFromItsDefinition, NoWindowBeforeTheHookThenMainAsDefined) {
  // The pool's work runs on the process runtime, which the program builds before its windows; run alone, this test
  // must build it too.
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  asio::io_context io;
  app::Shell shell(io);
  platform::AppHandle& handle = shell.app();
  EXPECT_TRUE(handle.windows().empty()) << "the framework opens no window by itself";

  test::TempDir dir;
  auto fresh = db::pool::create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(fresh.has_value());
  auto made = app::create_main_window(handle, *fresh);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(*made);
  auto main = handle.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Brimlet");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_FALSE(main->visible) << "shown once the hook has returned";
  EXPECT_EQ(main->overlay_title_bar, (platform::OverlayTitleBar{16, 27}));
  EXPECT_FALSE(main->theme);
  EXPECT_FALSE(main->background);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->served_entry, "/index.html");
  ASSERT_TRUE(main->served_policy);
  EXPECT_NE(main->served_policy->find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(main->icon.size(), 4096u);

  int framework_drops = 0;
  handle.on_window_events("main", [&](platform::WindowEvent event, const std::vector<std::filesystem::path>&) {
    if (event == platform::WindowEvent::files_dropped) ++framework_drops;
  });
  ASSERT_TRUE(handle.drop_files("main", {"/tmp/a.eml"}).has_value());
  EXPECT_EQ(framework_drops, 0) << "the page's own drop handling sees the file, not the framework";
}

}  // namespace
}  // namespace brimlet

// What every child window shares: the saved theme and zoom as the settings hold them, the place beside the main
// window, the byte-wise query encoding, and the headless window system's records of all of it.
#include "desktop/window_look.h"
#include "window_title/app_lang.h"
#include "platform/webview.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

using desktop::window_look::theme_from_setting;
using desktop::window_look::zoom_from_setting;

// The match is exact and case-sensitive: "Dark", "system", a number and a missing setting all
// leave the theme unset. An unset theme also leaves the background unset, so the window is given
// no colour of its own.
TEST(WindowLook, OnlyTheExactThemeTextsChooseATheme) {
  struct Case {
    std::optional<nlohmann::json> stored;
    std::optional<platform::Theme> theme;
  };
  const std::vector<Case> cases = {
      {nlohmann::json("light"), platform::Theme::light}, {nlohmann::json("dark"), platform::Theme::dark},
      {nlohmann::json("system"), std::nullopt},          {nlohmann::json("Dark"), std::nullopt},
      {nlohmann::json(1), std::nullopt},                 {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The shown text only labels a failing case; a missing value has no JSON to dump.
    const std::string shown = c.stored ? c.stored->dump() : "absent";
    EXPECT_EQ(theme_from_setting(c.stored), c.theme) << shown;
    platform::AppHandle::WindowOptions options;
    desktop::window_look::apply_window_theme(options, theme_from_setting(c.stored));
    EXPECT_EQ(options.theme, c.theme) << shown;
    if (!c.theme) {
      EXPECT_FALSE(options.background.has_value()) << shown;
    }
  }
  platform::AppHandle::WindowOptions dark;
  desktop::window_look::apply_window_theme(dark, platform::Theme::dark);
  // A chosen theme brings an opaque background with it, so theme and background colour are set
  // together.
  EXPECT_EQ(dark.background, (platform::Rgba{30, 33, 38, 255}));
  platform::AppHandle::WindowOptions light;
  desktop::window_look::apply_window_theme(light, platform::Theme::light);
  EXPECT_EQ(light.background, (platform::Rgba{255, 255, 255, 255}));
}

// Only factors from a fixed set count, so 0.67 and 1.25 pass while 1.2 and 2 do not. A factor of 1
// also gives nothing, since it changes nothing, and the text "1.25" is not parsed as a number.
TEST(WindowLook, OnlySupportedZoomFactorsOtherThanOneApply) {
  struct Case {
    nlohmann::json stored;
    std::optional<double> zoom;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt},    {1.0, std::nullopt},   {0.67, 0.67},          {1.25, 1.25},
      {1.2, std::nullopt},  {2, std::nullopt},     {"1.25", std::nullopt}, {-1, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zoom_from_setting(c.stored), c.zoom) << c.stored.dump();
}

// Letters, digits and "-._~" stay as they are; every other byte becomes a percent sign and two
// uppercase hex digits. The letter é is two bytes in UTF-8 and so becomes %C3%A9.
TEST(ChildWindow, QueryValuesAreEncodedByteByByte) {
  EXPECT_EQ(desktop::encode_query_value("a b&c"), "a%20b%26c");
  EXPECT_EQ(desktop::encode_query_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(desktop::encode_query_value("é/+%"), "%C3%A9%2F%2B%25");
  // The explicit length keeps the zero byte in the string. The input is not valid UTF-8 either,
  // which does not matter to an encoder that works on bytes.
  EXPECT_EQ(desktop::encode_query_value(std::string("\xFF\0", 2)), "%FF%00");
}

class Placement : public WindowsTest {};

TEST_F(Placement, ANewWindowIsCentredOnTheMainFrameElseOnTheScreen) {
  platform::AppHandle::WindowOptions options;
  // Main at (200, 100) physical, 2000 x 1600 physical, scale 2: (100, 50) and 1000 x 800 logical.
  desktop::center_on_main_window(app, options, 900, 700);
  // A readable main frame gives an exact position, here x = 100 + 50 = 150 and y = 50 + 50 = 100,
  // and the screen-centring flag stays off.
  EXPECT_FALSE(options.centered);
  EXPECT_DOUBLE_EQ(options.x, 100 + (1000 - 900) * 0.5);
  EXPECT_DOUBLE_EQ(options.y, 50 + (800 - 700) * 0.5);

  // When the main window exists but its geometry cannot be read, placement falls back to the
  // screen instead of failing.
  app.fail_geometry_reads("main", "scale factor unavailable");
  platform::AppHandle::WindowOptions unreadable;
  desktop::center_on_main_window(app, unreadable, 900, 700);
  EXPECT_TRUE(unreadable.centered);

  app.fail_geometry_reads("main", std::nullopt);
  // Without this fallback a width of 0 would shift the new window by (0 - 900) * 0.5 = -450.
  ASSERT_TRUE(app.set_outer_geometry("main", platform::OuterGeometry{}).has_value());
  platform::AppHandle::WindowOptions unsized;
  desktop::center_on_main_window(app, unsized, 900, 700);
  EXPECT_TRUE(unsized.centered) << "a main window of no size would put the new one at a negative position";

  ASSERT_TRUE(app.close_window("main").has_value());
  platform::AppHandle::WindowOptions alone;
  desktop::center_on_main_window(app, alone, 900, 700);
  EXPECT_TRUE(alone.centered);
  // The requested size is applied even when no position could be computed.
  EXPECT_DOUBLE_EQ(alone.width, 900);
}

// A missing pool, a missing setting and a value that is not a string all end in Korean, so callers
// get a language without handling an error.
TEST_F(Placement, LanguageComesFromTheLocaleSettingOnly) {
  EXPECT_EQ(wait(window_title::app_lang(nullptr)), window_title::Lang::ko);
  EXPECT_EQ(wait(window_title::app_lang(pool)), window_title::Lang::ko);
  set_setting("general", "locale", "ja-JP");
  EXPECT_EQ(wait(window_title::app_lang(pool)), window_title::Lang::ja);
  set_setting("general", "locale", 7);
  EXPECT_EQ(wait(window_title::app_lang(pool)), window_title::Lang::ko);
}

// For each event the window's own handler runs before the application-wide one. Closing sends two
// events in turn, CloseRequested and then Destroyed, and both handlers hear both.
TEST(HeadlessWindows, DroppedFilesReachTheWindowsHandlerThenTheApplications) {
  platform::AppHandle app = platform::AppHandle::create();
  ASSERT_TRUE(app.build_window("compose-1", {}).has_value());
  std::vector<std::string> heard;
  app.on_window_events("compose-1", [&](platform::WindowEvent e, const std::vector<std::filesystem::path>& paths) {
    heard.push_back(std::string("own ") + platform::window_event_name(e) + " " +
                    (paths.empty() ? std::string() : paths.front().string()));
  });
  auto id = app.on_any_window_event([&](std::string_view label, platform::WindowEvent e) {
    heard.push_back(std::string("app ") + std::string(label) + " " + platform::window_event_name(e));
  });
  ASSERT_TRUE(app.drop_files("compose-1", {"/tmp/a.pdf"}).has_value());
  ASSERT_TRUE(app.close_window("compose-1").has_value());
  EXPECT_EQ(heard, (std::vector<std::string>{"own DragDrop /tmp/a.pdf", "app compose-1 DragDrop",
                                             "own CloseRequested ", "app compose-1 CloseRequested",
                                             "own Destroyed ", "app compose-1 Destroyed"}));
  // The window is gone, so the drop fails instead of reaching the handler still registered for any
  // window.
  EXPECT_FALSE(app.drop_files("compose-1", {"/tmp/a.pdf"}).has_value());
  // The handler holds a reference to heard, which is destroyed before app because it was declared
  // later.
  app.stop_any_window_events(id);
}

// An unknown label and a main thread that takes no work both fail at once, without running the
// callback. Accepted work reports success even though it has not run yet.
TEST(HeadlessWindows, MainThreadWorkFailsWhenTheMainThreadTakesNoMore) {
  platform::AppHandle app = platform::AppHandle::create();
  ASSERT_TRUE(app.build_window("print-0", {}).has_value());
  bool ran = false;
  EXPECT_FALSE(app.with_webview("print-9", [&](platform::WebView&) { ran = true; }).has_value());
  app.set_main_thread([](std::function<void()>) { return false; });
  EXPECT_FALSE(app.with_webview("print-0", [&](platform::WebView&) { ran = true; }).has_value());
  std::vector<std::function<void()>> queued;
  // Storing the work instead of running it lets the test choose the moment it runs.
  app.set_main_thread([&](std::function<void()> work) {
    queued.push_back(std::move(work));
    return true;
  });
  bool on_main = false;
  ASSERT_TRUE(app.with_webview("print-0", [&](platform::WebView& view) {
                   ran = view.label() == "print-0";
                   on_main = platform::AppHandle::on_main_thread();
                 }).has_value());
  EXPECT_FALSE(ran);  // queued, not run on the caller
  ASSERT_EQ(queued.size(), 1u);
  // The test plays the main thread by running the queued work itself. on_main_thread is true only
  // while that work runs and false again afterwards, although the thread is the same throughout.
  queued.front()();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(platform::AppHandle::on_main_thread());
}

}  // namespace
}  // namespace brimlet::test

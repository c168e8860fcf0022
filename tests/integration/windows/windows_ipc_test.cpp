// Child windows as the web UI and the desktop reach a running instance: an .eml file handed over by a second
// launch of the real program, a reply asked twice from a viewer, and print HTML taken once over the socket and
// dropped with its window.
#include <cstdlib>
#include <fstream>

#include "app/second_launch.h"
#include "app/setup.h"
#include "data_root/data_root.h"
#include "desktop/child_window.h"
#include "integration/lifecycle/lifecycle_fixture.h"
#include "mail/eml_viewer/path_rule.h"
#include "platform/single_instance.h"
#include "startup_input/gate.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;

std::vector<platform::WindowRecord> with_prefix(const platform::AppHandle& app, std::string_view prefix) {
  std::vector<platform::WindowRecord> out;
  for (auto& w : app.windows())
    if (w.label.starts_with(prefix)) out.push_back(w);
  return out;
}

// The page of a window: calls only, with no event subscription (these tests look at windows, not events).
struct Page {
  fs::path socket;
  nlohmann::json call(std::string_view cmd, nlohmann::json args, std::string_view window) const {
    return call_on(socket, cmd, std::move(args), window);
  }
};

// The instance's main window exists and the held inputs were handed on, as at the end of start-up.
void finish_start_up(Instance& instance) {
  auto app = instance.app();
  std::atomic<bool> drained{false};
  instance.shell().main_loop().post([&] {
    (void)app.create_window("main");
    (void)startup_input::drain_startup_inputs(app);
    drained = true;
  });
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
}

TEST(WindowsOverIpc, AnEmlFileFromASecondLaunchOpensOneViewerThatMayReadIt) {
  static const fs::path data = [] {
    fs::path p = fs::temp_directory_path() / ("brimlet-windows-ipc-" + std::to_string(::getpid()));
    fs::create_directories(p / "attachments");
    data_root::set(p);
    return p;
  }();
  Instance instance;
  auto app = instance.app();
  auto lock = platform::InstanceLock::try_acquire(instance.runtime_root() / "brimlet");
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  instance.shell().set_second_launch_handler(
      [app](const std::vector<std::string>& args, const std::string& cwd) { app::handle_second_launch(app, args, cwd); });
  finish_start_up(instance);

  const fs::path folder = instance.sandbox().root() / "Downloads";
  fs::create_directories(folder);
  const fs::path file = folder / "Trip notes.eml";
  std::ofstream(file, std::ios::binary) << "Subject: Trip\r\nFrom: a@example.test\r\n\r\nSee you.\r\n";
  const fs::path resolved = fs::canonical(file);

  ASSERT_EQ(testing::run(instance.sandbox(), {file.string()}).code, 0);
  ASSERT_TRUE(eventually([&] { return with_prefix(app, "eml-viewer-").size() == 1; })) << instance.log();
  const auto viewer = with_prefix(app, "eml-viewer-").at(0);
  EXPECT_EQ(viewer.label, "eml-viewer-" + mail::eml_viewer::eml_viewer_key(resolved));
  EXPECT_EQ(viewer.url, "/eml-viewer?path=" + desktop::encode_query_value(resolved.string()));
  EXPECT_TRUE(viewer.focused);

  // The page reads the file it was opened for, although it lies outside the attachments folder.
  Page ui{instance.socket()};
  auto parsed = ui.call("parse_eml_file", {{"path", resolved.string()}}, viewer.label);
  ASSERT_TRUE(parsed.contains("ok")) << parsed.dump();
  EXPECT_EQ(parsed["ok"]["subject"], "Trip");

  // Handed over again: the same window comes forward.
  ASSERT_TRUE(app.focus_window("main").has_value());
  ASSERT_EQ(testing::run(instance.sandbox(), {file.string()}).code, 0);
  ASSERT_TRUE(eventually([&] { return app.window(viewer.label) && app.window(viewer.label)->focused; }));
  EXPECT_EQ(with_prefix(app, "eml-viewer-").size(), 1u);
}

TEST(WindowsOverIpc, ReplyingTwiceFromAViewerOpensOneComposeWindow) {
  Instance instance;
  auto app = instance.app();
  finish_start_up(instance);
  Page ui{instance.socket()};
  auto viewer = ui.call("open_message_viewer_window", {{"messageId", "m-7"}}, "main");
  ASSERT_EQ(viewer["ok"], nullptr) << viewer.dump();
  ASSERT_TRUE(app.window("message-viewer-m-7").has_value());

  for (int i = 0; i < 2; ++i) {
    auto reply = ui.call("open_compose_window", {{"mode", "reply"}, {"accountId", "a1"}, {"messageId", "m-7"}},
                         "message-viewer-m-7");
    ASSERT_EQ(reply["ok"], nullptr) << reply.dump();
  }
  const auto composes = with_prefix(app, "compose-");
  ASSERT_EQ(composes.size(), 1u);
  EXPECT_EQ(composes[0].label, "compose-reply-m-7");
  EXPECT_EQ(composes[0].url, "/compose?mode=reply&accountId=a1&messageId=m-7");
  EXPECT_TRUE(composes[0].focused);
}

TEST(WindowsOverIpc, PrintHtmlIsTakenOnceAndGoesWithItsWindow) {
  ::unsetenv("BRIMLET_DIALOG_POLICY");  // the print panel is cancelled
  Instance instance;
  auto app = instance.app();
  finish_start_up(instance);
  Page ui{instance.socket()};
  const auto open_print = [&](const std::string& html) {
    const auto before = with_prefix(app, "print-");
    auto opened = ui.call("open_print_window", {{"html", html}, {"title", "Receipt"}}, "main");
    EXPECT_EQ(opened["ok"], nullptr) << opened.dump();
    for (const auto& w : with_prefix(app, "print-"))
      if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.label == w.label; }))
        return w.label;
    return std::string();
  };

  const std::string first = open_print("<h1>one</h1>");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ui.call("take_print_payload", {{"label", first}}, first)["ok"], "<h1>one</h1>");
  EXPECT_EQ(ui.call("take_print_payload", {{"label", first}}, first)["ok"], nullptr);

  // Closed before its page took the HTML: the HTML is gone.
  const std::string second = open_print("<h1>two</h1>");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  std::atomic<bool> closed{false};
  instance.shell().main_loop().post([&] { closed = app.close_window(second).has_value(); });
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(ui.call("take_print_payload", {{"label", second}}, "main")["ok"], nullptr);

  // The print runs as a sheet on the main thread; cancelling it closes the window.
  auto printed = ui.call("native_print_window", {{"label", first}}, first);
  ASSERT_EQ(printed["ok"], nullptr) << printed.dump();
  ASSERT_TRUE(eventually([&] { return !app.window(first).has_value(); }));
  const auto jobs = app.print_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].window, first);
  EXPECT_FALSE(jobs[0].printed);
  auto gone = ui.call("native_print_window", {{"label", first}}, "main");
  EXPECT_EQ(gone["err"]["code"], "NOT_FOUND") << gone.dump();
  EXPECT_EQ(gone["err"]["message"], "error.window.not_found") << gone.dump();
}

// The app windows' look as start-up and the settings command build them: the first start has no theme to read
// (the desktop's applies), the user's dark theme reaches the settings window opened after the change and the main
// window of the next start, each with its own title bar; the main window already open keeps its look.
TEST(WindowsOverIpc, TheAppWindowsOpenInTheSavedThemeWithTheirTitleBars) {
  Instance instance;
  auto app = instance.app();
  std::atomic<bool> built{false};
  instance.shell().main_loop().post([&] { built = app::create_main_window(app, instance.pool()).value_or(false); });
  ASSERT_TRUE(eventually([&] { return built.load(); }));
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->overlay_title_bar, (platform::OverlayTitleBar{16, 27}));
  EXPECT_FALSE(main->theme);
  EXPECT_FALSE(main->background);

  Page ui{instance.socket()};
  for (auto [scope, key, value] : {std::tuple{"device", "theme", nlohmann::json("dark")},
                                   std::tuple{"device", "zoomLevel", nlohmann::json(1.25)},
                                   std::tuple{"general", "locale", nlohmann::json("ja-JP")}}) {
    auto set = ui.call("set_setting", {{"scope", scope}, {"key", key}, {"value", value}}, "main");
    ASSERT_EQ(set["ok"], nullptr) << set.dump();
  }
  auto opened = ui.call("open_settings_window", nlohmann::json::object(), "main");
  ASSERT_EQ(opened["ok"], nullptr) << opened.dump();
  auto settings = app.window("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->url, "/settings-window");
  EXPECT_EQ(settings->title, "設定");
  EXPECT_EQ(settings->theme, platform::Theme::dark);
  EXPECT_EQ(settings->background, (platform::Rgba{30, 33, 38, 255}));
  EXPECT_EQ(settings->overlay_title_bar, (platform::OverlayTitleBar{12, 22}));
  EXPECT_EQ(settings->zoom, 1.25);
  EXPECT_EQ(std::pair(settings->width, settings->height), std::pair(800.0, 880.0));
  EXPECT_EQ(std::pair(settings->min_width, settings->min_height), std::pair(640.0, 560.0));
  EXPECT_FALSE(app.window("main")->theme) << "an open window keeps the look it opened with";

  // The next start reads the choice for its main window.
  auto next = platform::AppHandle::create();
  ASSERT_TRUE(app::create_main_window(next, instance.pool()).value_or(false));
  auto next_main = next.window("main");
  ASSERT_TRUE(next_main);
  EXPECT_EQ(next_main->theme, platform::Theme::dark);
  EXPECT_EQ(next_main->background, (platform::Rgba{30, 33, 38, 255}));
  EXPECT_EQ(next_main->overlay_title_bar, (platform::OverlayTitleBar{16, 27}));
  EXPECT_FALSE(next_main->visible);
}

}  // namespace
}  // namespace brimlet::test

// Message, thread and .eml viewer windows: one window per thing shown, brought forward when asked again, dressed
// from the saved settings, and for .eml files only when the viewer's path rule lets the file through.
#include "commands/eml_viewer/eml_viewer_window.h"
#include "commands/message_viewer/viewer_window.h"
#include "data_root/data_root.h"
#include "mail/eml_viewer/path_rule.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;
namespace mv = commands::message_viewer;

// Each character outside the allowed set becomes one underscore, so "<a.b@x>" turns into
// "_a_b_x_". Different ids can therefore share a label and with it a window.
TEST(ViewerLabels, MessageIdsKeepOnlyAsciiLettersDigitsAndHyphens) {
  struct Case {
    std::string id, label;
  };
  const std::vector<Case> cases = {
      {"6f1c2a4e-8b1d-4c1e-9a3b-1d2e3f4a5b6c", "message-viewer-6f1c2a4e-8b1d-4c1e-9a3b-1d2e3f4a5b6c"},
      {"<a.b@x>", "message-viewer-_a_b_x_"},
      {"<a_b@x>", "message-viewer-_a_b_x_"},  // shares the window of the id above
      {"  m1", "message-viewer-__m1"},
      {"메일1", "message-viewer-__1"},  // one "_" per character, not per byte
  };
  for (const auto& c : cases) EXPECT_EQ(mv::message_viewer_label(c.id), c.label) << c.id;
  // The URL carries the id itself, percent-encoded, not the shortened form used in the label.
  // Leading spaces survive as %20.
  EXPECT_EQ(mv::message_viewer_url("  m1"), "/message-viewer?messageId=%20%20m1");
}

TEST(ViewerLabels, ThreadLabelsDigestFolderThenThread) {
  const std::string label = mv::thread_viewer_label("f1", "t1");
  // The label is the 14-character prefix followed by 16 lowercase hex digits, 30 characters in
  // all, however long the ids are.
  ASSERT_EQ(label.size(), std::string("thread-viewer-").size() + 16);
  EXPECT_TRUE(label.starts_with("thread-viewer-"));
  // The search starts at 14, just past the prefix, whose letters are not all hex digits.
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_NE(label, mv::thread_viewer_label("f2", "t1"));
  // Swapping the two ids gives another label, so their order is part of the digest.
  EXPECT_NE(label, mv::thread_viewer_label("t1", "f1"));
  // The zero byte keeps the boundary: ("ab", "c") and ("a", "bc") differ.
  EXPECT_NE(mv::thread_viewer_label("ab", "c"), mv::thread_viewer_label("a", "bc"));
  // The label function takes the folder first, while the URL function takes the thread first. Both
  // are plain strings, so the compiler would not notice a swap.
  EXPECT_EQ(mv::thread_viewer_url("t 1", "f&1", "m1"), "/message-viewer?threadId=t%201&folderId=f%261&messageId=m1");
}

class ViewerWindows : public WindowsTest {};

TEST_F(ViewerWindows, OneWindowPerMessageBroughtForwardWhenAskedAgain) {
  // The underscore form of the locale is understood too, as the Japanese title below shows.
  set_setting("general", "locale", "ja_JP");
  set_setting("device", "theme", "dark");
  set_setting("device", "zoomLevel", 1.25);
  ASSERT_TRUE(call("open_message_viewer_window", {{"messageId", "m-1"}}).has_value());
  auto viewer = app.window("message-viewer-m-1");
  ASSERT_TRUE(viewer.has_value());
  EXPECT_EQ(viewer->url, "/message-viewer?messageId=m-1");
  EXPECT_EQ(viewer->title, "メール表示");
  EXPECT_EQ(viewer->width, 900);
  EXPECT_EQ(viewer->height, 700);
  EXPECT_EQ(viewer->min_width, 600);
  EXPECT_EQ(viewer->min_height, 400);
  EXPECT_EQ(viewer->overlay_title_bar, (platform::OverlayTitleBar{12, 18}));
  EXPECT_EQ(viewer->theme, platform::Theme::dark);
  EXPECT_EQ(viewer->zoom, 1.25);
  EXPECT_FALSE(viewer->parent.has_value());
  // The main window is 1000 x 800 at (100, 50) in logical units. Centring 900 x 700 on it gives
  // 100 + 50 = 150 and 50 + 50 = 100.
  EXPECT_DOUBLE_EQ(viewer->x, 150);
  EXPECT_DOUBLE_EQ(viewer->y, 100);

  // Focus moves away and the page's URL gains a fragment before the second call. Regained focus
  // then shows that the window was brought forward, and the surviving fragment shows that its page
  // was left alone.
  ASSERT_TRUE(app.focus_window("main").has_value());
  ASSERT_TRUE(app.change_url("message-viewer-m-1", "/message-viewer?messageId=m-1#read"));
  ASSERT_TRUE(call("open_message_viewer_window", {{"messageId", "m-1"}}).has_value());
  EXPECT_EQ(windows_with_prefix("message-viewer-").size(), 1u);
  EXPECT_TRUE(app.window("message-viewer-m-1")->focused);
  EXPECT_EQ(app.window("message-viewer-m-1")->url, "/message-viewer?messageId=m-1#read");  // not reloaded
}

TEST_F(ViewerWindows, ThreadWindowsAreOnePerFolderAndThreadWhateverTheFocus) {
  const auto open = [&](const char* thread, const char* folder, const char* focus) {
    return call("open_thread_viewer_window", {{"threadId", thread}, {"folderId", folder}, {"focusMessageId", focus}});
  };
  ASSERT_TRUE(open("t1", "f1", "m1").has_value());
  ASSERT_TRUE(open("t1", "f2", "m1").has_value());
  // This repeats the first folder and thread with another focus message. It brings the first
  // window forward, but that window's URL still names m1.
  ASSERT_TRUE(open("t1", "f1", "m2").has_value());
  const auto threads = windows_with_prefix("thread-viewer-");
  ASSERT_EQ(threads.size(), 2u);
  const auto first = app.window(mv::thread_viewer_label("f1", "t1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->url, "/message-viewer?threadId=t1&folderId=f1&messageId=m1");
  EXPECT_TRUE(first->focused);
  // No locale was saved in this test, so the title comes out in the default language, Korean.
  EXPECT_EQ(first->title, "메일 보기");
}

// Ids made only of blanks are refused like empty ones, and one bad id among several is enough.
TEST_F(ViewerWindows, RefusalsOpenNothing) {
  struct Case {
    std::string command;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {"open_message_viewer_window", {{"messageId", " \t"}}},
      {"open_message_viewer_window", {{"messageId", ""}}},
      {"open_thread_viewer_window", {{"threadId", "t"}, {"folderId", "f"}, {"focusMessageId", "  "}}},
      {"open_thread_viewer_window", {{"threadId", ""}, {"folderId", "f"}, {"focusMessageId", "m"}}},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(error_of(answer), (std::pair<std::string, std::string>{"VALIDATION", "error.internal.unknown"}))
        << c.args.dump();
  }
  // A missing key is the frame's refusal, before the body.
  auto missing = call("open_thread_viewer_window", {{"threadId", "t"}, {"folderId", "f"}});
  ASSERT_FALSE(missing.has_value());
  // A refusal by the argument check is a plain string, while a refusal by the command body is an
  // object with a code and message. error_of would give two empty texts for this one, so the value
  // is checked directly.
  EXPECT_TRUE(missing.error().value.is_string());
  // Only the main window from the fixture is left, so none of the refused calls built anything.
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(ViewerWindows, WindowSystemRefusalsAreInternalWithItsText) {
  app.fail_operation(platform::WindowOperation::build, "label taken meanwhile");
  auto built = call("open_message_viewer_window", {{"messageId", "m-2"}});
  EXPECT_EQ(error_of(built), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_EQ(built.error().value.value("detail", ""), "label taken meanwhile");
  EXPECT_FALSE(app.window("message-viewer-m-2").has_value());

  app.fail_operation(platform::WindowOperation::build, std::nullopt);
  ASSERT_TRUE(call("open_message_viewer_window", {{"messageId", "m-2"}}).has_value());
  // Both steps are made to fail, and the detail names the focus failure. Lifting only that one
  // lets the call succeed while show still fails.
  app.fail_operation(platform::WindowOperation::show, "cannot show");
  app.fail_operation(platform::WindowOperation::focus, "cannot focus");
  auto focused = call("open_message_viewer_window", {{"messageId", "m-2"}});
  EXPECT_EQ(error_of(focused), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_EQ(focused.error().value.value("detail", ""), "cannot focus");
  app.fail_operation(platform::WindowOperation::focus, std::nullopt);
  EXPECT_TRUE(call("open_message_viewer_window", {{"messageId", "m-2"}}).has_value());  // a failed show is ignored
}

TEST_F(ViewerWindows, WithoutAMainWindowTheViewerIsCentredOnTheScreen) {
  ASSERT_TRUE(app.close_window("main").has_value());
  ASSERT_TRUE(call("open_message_viewer_window", {{"messageId", "m-3"}}).has_value());
  // With no main window there is no frame to compute a position from, so the record carries the
  // centered flag instead.
  EXPECT_TRUE(app.window("message-viewer-m-3")->centered);
}

// The data root can be set once per process.
const fs::path& data_root_dir() {
  // The static initialiser runs on the first call only, which keeps data_root::set to a single
  // call from here. The process id in the name keeps test processes running side by side out of
  // each other's folders.
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("brimlet-windows-" + std::to_string(::getpid()));
    fs::create_directories(p / "attachments" / "m1");
    data_root::set(p);
    return p;
  }();
  return root;
}

TEST_F(ViewerWindows, EmlViewerOpensOnlyWhatThePathRuleAdmitsOneWindowPerFile) {
  const fs::path root = data_root_dir();
  const fs::path inside = root / "attachments" / "m1" / "fwd mail.eml";
  std::ofstream(inside) << "Subject: hi\r\n\r\nbody\r\n";
  const fs::path link = dir.path() / "alias.eml";
  // The link lies outside the data root but points at a file inside it. Opening it must reach the
  // same window, which shows that the path is resolved before it is judged and before the label is
  // made.
  fs::create_symlink(inside, link);
  const fs::path outside = dir.path() / "outside.eml";
  std::ofstream(outside) << "Subject: x\r\n\r\n";

  ASSERT_TRUE(call("open_eml_viewer_window", {{"path", inside.string()}}).has_value());
  ASSERT_TRUE(call("open_eml_viewer_window", {{"path", link.string()}}).has_value());  // same file, same window
  // The expected label and URL are built from the canonical path, because the temporary directory
  // may itself be reached through a symlink.
  const auto resolved = fs::canonical(inside);
  const std::string label = "eml-viewer-" + mail::eml_viewer::eml_viewer_key(resolved);
  const auto viewers = windows_with_prefix("eml-viewer-");
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0].label, label);
  EXPECT_EQ(viewers[0].url, "/eml-viewer?path=" + desktop::encode_query_value(resolved.string()));
  EXPECT_NE(viewers[0].url.find("fwd%20mail.eml"), std::string::npos);
  EXPECT_EQ(viewers[0].overlay_title_bar, (platform::OverlayTitleBar{12, 18}));

  // A file that exists but is not admitted gives VALIDATION, while a missing one under the data
  // root gives NOT_FOUND. Neither adds a window.
  auto refused = call("open_eml_viewer_window", {{"path", outside.string()}});
  EXPECT_EQ(error_of(refused).first, "VALIDATION");
  auto missing = call("open_eml_viewer_window", {{"path", (root / "attachments" / "none.eml").string()}});
  EXPECT_EQ(error_of(missing).first, "NOT_FOUND");
  EXPECT_EQ(windows_with_prefix("eml-viewer-").size(), 1u);

  // Handed to the program from outside: admitted from then on.
  mail::eml_viewer::external_eml_allowlist().add(fs::canonical(outside));
  // The same call that was refused above now succeeds. The entry was added in canonical form, the
  // form the resolved path takes.
  EXPECT_TRUE(call("open_eml_viewer_window", {{"path", outside.string()}}).has_value());
  EXPECT_EQ(windows_with_prefix("eml-viewer-").size(), 2u);
}

}  // namespace
}  // namespace brimlet::test

// Print windows: the HTML waits under a fresh label until its page takes it once, and is gone when the window
// could not be built; the native print runs as a sheet of the window, which closes whether printed or cancelled.
#include <cstdlib>

#include "commands/mail/print_window.h"
#include "native_print/native_print.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace cm = commands::mail;

// The label counter, the stored payloads and BRIMLET_DIALOG_POLICY belong to the process, not to
// one test. The constructor therefore resets the first two and clears the variable, so each test
// can count on its first window being "print-0". The destructor clears the variable again, so that
// a chosen dialog answer does not carry over into later tests.
class PrintWindows : public WindowsTest {
 protected:
  PrintWindows() {
    cm::reset_print_windows_for_tests();
    ::unsetenv("BRIMLET_DIALOG_POLICY");
  }
  ~PrintWindows() override { ::unsetenv("BRIMLET_DIALOG_POLICY"); }

  // Null is a normal answer here and means nothing waits under the label. A failed call therefore
  // returns the text "<error>" instead, so it cannot pass a comparison with null.
  nlohmann::ordered_json take(const std::string& label) {
    auto taken = call("take_print_payload", {{"label", label}});
    EXPECT_TRUE(taken.has_value());
    return taken ? *taken : nlohmann::ordered_json("<error>");
  }
};

TEST_F(PrintWindows, TheHtmlIsTakenOnceAndLabelsCountEvenFailedBuilds) {
  // The failure stays in force for every later build until it is lifted with nullopt below.
  app.fail_operation(platform::WindowOperation::build, "no display");
  auto failed = call("open_print_window", {{"html", "<p>lost</p>"}});
  EXPECT_EQ(error_of(failed), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_EQ(failed.error().value.value("detail", ""), "no display");
  EXPECT_EQ(take("print-0"), nullptr);  // the guard dropped it

  app.fail_operation(platform::WindowOperation::build, std::nullopt);
  // The failed build has already used up "print-0", so these two windows get "print-1" and
  // "print-2". A null title is accepted like a missing one.
  ASSERT_TRUE(call("open_print_window", {{"html", "<p>one</p>"}, {"title", nullptr}}).has_value());
  ASSERT_TRUE(call("open_print_window", {{"html", "<p>two</p>"}, {"title", "Invoice"}}).has_value());
  EXPECT_EQ(take("print-1"), "<p>one</p>");
  EXPECT_EQ(take("print-1"), nullptr);
  EXPECT_EQ(take("print-2"), "<p>two</p>");
  EXPECT_EQ(take("print-9"), nullptr);
}

// The dark theme and the 1.5 zoom are saved only to show that they are not used: the record must
// have no theme and a zoom of 1. The locale does count, since it gives the default title "Print".
TEST_F(PrintWindows, APlainWindowWithoutTheSavedLook) {
  set_setting("general", "locale", "en");
  set_setting("device", "theme", "dark");
  set_setting("device", "zoomLevel", 1.5);
  ASSERT_TRUE(call("open_print_window", {{"html", "<p/>"}}).has_value());
  // An empty title is kept as given; only an absent one falls back to the default.
  ASSERT_TRUE(call("open_print_window", {{"html", "<p/>"}, {"title", ""}}).has_value());
  const auto w = app.window("print-0");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->url, "/print");
  EXPECT_EQ(w->title, "Print");
  EXPECT_EQ(app.window("print-1")->title, "");
  EXPECT_EQ(w->width, 800);
  EXPECT_EQ(w->height, 600);
  EXPECT_EQ(w->min_width, 400);
  EXPECT_EQ(w->min_height, 300);
  EXPECT_FALSE(w->overlay_title_bar.has_value());
  EXPECT_FALSE(w->theme.has_value());
  EXPECT_EQ(w->zoom, 1);
  // The main window is 1000 x 800 at (100, 50) in logical units, so an 800 x 600 window lands at
  // (200, 150).
  EXPECT_DOUBLE_EQ(w->x, 100 + (1000 - 800) * 0.5);
  EXPECT_DOUBLE_EQ(w->y, 50 + (800 - 600) * 0.5);
}

TEST_F(PrintWindows, TheSheetClosesTheWindowPrintedOrCancelled) {
  ASSERT_TRUE(call("open_print_window", {{"html", "<p/>"}}).has_value());
  ASSERT_TRUE(call("open_print_window", {{"html", "<p/>"}}).has_value());
  const std::vector<std::string> labels = {"print-0", "print-1"};
  // The policy changes between the two calls: the first dialog is cancelled, the second prints.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ::setenv("BRIMLET_DIALOG_POLICY", i == 0 ? "cancel" : "Print", 1);
    // The third argument makes the call come from the print window itself rather than from "main".
    ASSERT_TRUE(call("native_print_window", {{"label", labels[i]}}, labels[i]).has_value());
    EXPECT_FALSE(app.window(labels[i]).has_value()) << labels[i];
  }
  const auto jobs = app.print_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  const platform::PrintInfo expected{platform::Pagination::fit, platform::Pagination::automatic, false, false};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].window, labels[i]);
    EXPECT_EQ(jobs[i].info, expected);
    EXPECT_TRUE(jobs[i].as_sheet);
    EXPECT_TRUE(jobs[i].shows_print_panel);
    EXPECT_TRUE(jobs[i].shows_progress_panel);
  }
  // A cancelled dialog still leaves a job in the record; only its printed flag tells the two
  // apart.
  EXPECT_FALSE(jobs[0].printed);
  EXPECT_TRUE(jobs[1].printed);
}

TEST_F(PrintWindows, NativePrintRefusalsAndPagesThatCannotPrint) {
  EXPECT_EQ(error_of(call("native_print_window", {{"label", "print-7"}})),
            (std::pair<std::string, std::string>{"NOT_FOUND", "error.window.not_found"}));

  ASSERT_TRUE(call("open_print_window", {{"html", "<p/>"}}).has_value());
  // A page without a print operation: nothing starts, the window stays, the caller still gets null.
  app.fail_operation(platform::WindowOperation::print, "no print operation");
  EXPECT_TRUE(call("native_print_window", {{"label", "print-0"}}).has_value());
  EXPECT_TRUE(app.window("print-0").has_value());
  EXPECT_TRUE(app.print_jobs().empty());

  app.fail_operation(platform::WindowOperation::print, std::nullopt);
  // The print failure is lifted first, so the only thing left to fail is the hand-over to the main
  // thread. A hook that returns false takes no work, and the command reports that as INTERNAL.
  app.set_main_thread([](std::function<void()>) { return false; });
  auto undelivered = call("native_print_window", {{"label", "print-0"}});
  EXPECT_EQ(error_of(undelivered), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_TRUE(app.window("print-0").has_value());

  // Off the main thread the print never starts.
  platform::WebView view(app, "print-0");
  // The direct call runs on the test's own thread, which does not count as the main one. A null
  // view gets the same false.
  EXPECT_FALSE(native_print::run_native_print(&view, std::string("print-0")));
  EXPECT_FALSE(native_print::run_native_print(nullptr, std::string("print-0")));
  EXPECT_TRUE(app.print_jobs().empty());
}

// This test has no fixture, so it resets the stored payloads itself.
TEST(PendingPrintPayload, DroppedArmedItDiscardsReleasedItKeeps) {
  cm::reset_print_windows_for_tests();
  cm::store_print_payload("print-40", "a");
  cm::store_print_payload("print-41", "b");
  { cm::PendingPrintPayload armed("print-40"); }
  {
    cm::PendingPrintPayload released("print-41");
    released.release();
  }
  // The armed guard went out of scope without release, and its destructor dropped "print-40". The
  // released one left "print-41" for its page.
  EXPECT_FALSE(cm::take_print_payload("print-40").has_value());
  EXPECT_EQ(cm::take_print_payload("print-41"), "b");
  // The prefix with its hyphen decides, and only at the start of the label; no number has to
  // follow.
  EXPECT_TRUE(cm::is_print_window_label("print-"));
  EXPECT_FALSE(cm::is_print_window_label("print"));
  EXPECT_FALSE(cm::is_print_window_label("xprint-1"));
}

}  // namespace
}  // namespace brimlet::test

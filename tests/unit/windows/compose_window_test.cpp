// Compose windows: one per answered or reopened message, a new one per new message except within half a second of
// the last one built, the page's parameters carried exactly, and dropped files granted to compose.
#include "commands/mail/compose_grants.h"
#include "commands/mail/compose_window.h"
#include "rt/clock.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace cm = commands::mail;
using namespace std::chrono_literals;

TEST(ComposeLabels, MessageModesNameTheirWindowByModeAndSanitisedId) {
  struct Case {
    std::string mode, id, label;
  };
  const std::vector<Case> cases = {
      {"replyAll", "<x.y>", "compose-replyall--x-y-"},
      {"reply", "메일-1", "compose-reply-메일-1"},       // Unicode letters are kept
      {"forward", "a b\xF0\x9F\x98\x80", "compose-forward-a-b-"},  // one "-" per character of any length
      {"resend", "Ⅻ²", "compose-resend-Ⅻ²"},              // letter and other numbers count as alphanumeric
  };
  for (const auto& c : cases) EXPECT_EQ(cm::message_compose_label(c.mode, c.id), c.label) << c.id;
  EXPECT_TRUE(cm::is_message_mode("replyAll"));
  EXPECT_FALSE(cm::is_message_mode("Reply"));
  EXPECT_FALSE(cm::is_message_mode("new"));
}

TEST(ComposeQuery, PresentValuesOnlyInTheirFixedOrder) {
  cm::ComposeRequest r;
  r.mode = "reply";
  r.message_id = "<m@x>";
  r.prefill_to = "";
  r.prefill_subject = "a b&c";
  r.with_default_signature = true;
  r.prefill_attachment_mime = "application/pdf";
  EXPECT_EQ(cm::compose_query(r),
            "mode=reply&messageId=%3Cm%40x%3E&withDefaultSignature=true&prefillSubject=a%20b%26c"
            "&prefillAttachmentMime=application%2Fpdf");
  r.account_id = "acc";
  r.with_default_signature = false;
  EXPECT_EQ(cm::compose_query(r),
            "mode=reply&accountId=acc&messageId=%3Cm%40x%3E&prefillSubject=a%20b%26c"
            "&prefillAttachmentMime=application%2Fpdf");
}

TEST(ComposeTitles, ChosenByTheExactModeAndLanguage) {
  using Lang = window_title::Lang;
  EXPECT_EQ(cm::compose_title("replyAll", Lang::en), "Reply all");
  EXPECT_EQ(cm::compose_title("resend", Lang::en), "Send Again");
  EXPECT_EQ(cm::compose_title("draft", Lang::ko), "임시보관 메일");
  EXPECT_EQ(cm::compose_title("forward", Lang::ja), "転送");
  EXPECT_EQ(cm::compose_title("Reply", Lang::en), "New Message");
  EXPECT_EQ(cm::compose_title("new", Lang::ja), "新規メール");
}

class ComposeWindows : public WindowsTest {
 protected:
  ComposeWindows() {
    cm::set_compose_clock(clock);
    cm::reset_compose_windows_for_tests();
    cm::reset_compose_grants_for_tests();
  }
  ~ComposeWindows() override { cm::set_compose_clock(rt::system_clock()); }

  commands::Outcome open(nlohmann::json args) { return call("open_compose_window", args, "message-viewer-m1"); }
  std::vector<platform::WindowRecord> composes() const { return windows_with_prefix("compose-"); }

  rt::ManualClock clock;
};

TEST_F(ComposeWindows, ReplyingTwiceToOneMessageFocusesTheFirstWindow) {
  set_setting("general", "locale", "en-US");
  set_setting("device", "theme", "light");
  ASSERT_TRUE(open({{"mode", "replyAll"}, {"messageId", "<x.y>"}, {"withDefaultSignature", true}}).has_value());
  ASSERT_TRUE(app.focus_window("main").has_value());
  ASSERT_TRUE(open({{"mode", "replyAll"}, {"messageId", "<x.y>"}}).has_value());
  ASSERT_EQ(composes().size(), 1u);
  const auto w = composes()[0];
  EXPECT_EQ(w.label, "compose-replyall--x-y-");
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(w.url, "/compose?mode=replyAll&messageId=%3Cx.y%3E&withDefaultSignature=true");
  EXPECT_EQ(w.title, "Reply all");
  EXPECT_EQ(w.width, 1024);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_EQ(w.overlay_title_bar, (platform::OverlayTitleBar{12, 22}));
  EXPECT_EQ(w.theme, platform::Theme::light);
  EXPECT_FALSE(w.parent.has_value());
  EXPECT_DOUBLE_EQ(w.x, 100 + (1000 - 1024) * 0.5);

  // Another mode for the same message is another window.
  ASSERT_TRUE(open({{"mode", "forward"}, {"messageId", "<x.y>"}}).has_value());
  EXPECT_EQ(composes().size(), 2u);
}

TEST_F(ComposeWindows, NewMessagesAreDebouncedFromTheLastBuildNotTheLastRequest) {
  ASSERT_TRUE(open({{"mode", "new"}}).has_value());
  ASSERT_EQ(composes().size(), 1u);
  const std::string first = composes()[0].label;
  EXPECT_TRUE(first.starts_with("compose-new-"));

  clock.advance(200ms);
  ASSERT_TRUE(app.focus_window("main").has_value());
  ASSERT_TRUE(open({{"mode", "new"}}).has_value());
  ASSERT_EQ(composes().size(), 1u);
  EXPECT_TRUE(app.window(first)->focused);

  clock.advance(200ms);  // 400 ms after the build: still the first window, the focus did not renew the record
  ASSERT_TRUE(open({{"mode", "new"}}).has_value());
  EXPECT_EQ(composes().size(), 1u);

  clock.advance(200ms);  // 600 ms after the build
  ASSERT_TRUE(open({{"mode", "new"}}).has_value());
  ASSERT_EQ(composes().size(), 2u);

  // Within the debounce of the second, but the user closed it: a new window opens.
  std::string second;
  for (const auto& w : composes())
    if (w.label != first) second = w.label;
  ASSERT_TRUE(app.close_window(second).has_value());
  clock.advance(100ms);
  ASSERT_TRUE(open({{"mode", "new"}}).has_value());
  EXPECT_EQ(composes().size(), 2u);
  EXPECT_FALSE(app.window(second).has_value());
}

TEST_F(ComposeWindows, AnyOtherModeIsANewMessageCarriedAsGiven) {
  set_setting("general", "locale", "en");
  ASSERT_TRUE(open({{"mode", "Reply"}, {"messageId", "m1"}, {"prefillTo", ""}, {"prefillBody", "hi"}}).has_value());
  ASSERT_EQ(composes().size(), 1u);
  EXPECT_TRUE(composes()[0].label.starts_with("compose-new-"));
  EXPECT_EQ(composes()[0].title, "New Message");
  EXPECT_EQ(composes()[0].url, "/compose?mode=Reply&messageId=m1&prefillBody=hi");
}

TEST_F(ComposeWindows, RefusalsAndFailedBuildsLeaveNoWindow) {
  for (const nlohmann::json& args : {nlohmann::json{{"mode", "reply"}, {"messageId", ""}},
                                     nlohmann::json{{"mode", "draft"}}, nlohmann::json{{"mode", "resend"}, {"messageId", nullptr}}})
    EXPECT_EQ(error_of(open(args)), (std::pair<std::string, std::string>{"VALIDATION", "error.internal.unknown"}))
        << args.dump();
  EXPECT_TRUE(open({{"messageId", "m1"}}).error().value.is_string());  // no mode: the frame refuses

  app.fail_operation(platform::WindowOperation::build, "no display");
  auto failed = open({{"mode", "new"}});
  EXPECT_EQ(error_of(failed), (std::pair<std::string, std::string>{"INTERNAL", "error.internal.unknown"}));
  EXPECT_EQ(failed.error().value.value("detail", ""), "no display");
  EXPECT_TRUE(composes().empty());

  app.fail_operation(platform::WindowOperation::build, std::nullopt);
  ASSERT_TRUE(open({{"mode", "reply"}, {"messageId", "m9"}}).has_value());
  app.fail_operation(platform::WindowOperation::focus, "focus refused");
  auto reuse = open({{"mode", "reply"}, {"messageId", "m9"}});
  EXPECT_EQ(reuse.error().value.value("detail", ""), "focus refused");
}

TEST_F(ComposeWindows, FilesDroppedOnAComposeWindowAreGrantedToCompose) {
  ASSERT_TRUE(open({{"mode", "reply"}, {"messageId", "m1"}}).has_value());
  const std::filesystem::path file = dir.path() / "dropped.pdf";
  std::ofstream(file) << "%PDF";
  const std::filesystem::path never = dir.path() / "never.pdf";
  std::ofstream(never) << "%PDF";
  ASSERT_FALSE(cm::is_compose_path_granted(file));
  ASSERT_TRUE(app.drop_files("compose-reply-m1", {file}).has_value());
  EXPECT_TRUE(cm::is_compose_path_granted(file));
  EXPECT_FALSE(cm::is_save_path_granted(file)) << "a drop offers a file to read, never a place to write";
  EXPECT_FALSE(cm::is_compose_path_granted(never));
  // Closing releases nothing.
  ASSERT_TRUE(app.close_window("compose-reply-m1").has_value());
  EXPECT_TRUE(cm::is_compose_path_granted(file));
}

TEST_F(ComposeWindows, WithoutAMainWindowTheWindowSystemCentresIt) {
  ASSERT_TRUE(app.close_window("main").has_value());
  ASSERT_TRUE(open({{"mode", "forward"}, {"messageId", "m1"}}).has_value());
  EXPECT_TRUE(app.window("compose-forward-m1")->centered);
}

}  // namespace
}  // namespace brimlet::test

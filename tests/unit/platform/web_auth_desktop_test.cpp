// The desktop's web-authentication session: the address goes to the opener, only a link of the waiting session's
// scheme ends it (once), a cancelled or replaced session takes no link, a missing opener is a failed start, and
// the scheme's .desktop handler and default are written without disturbing the user's other defaults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/app_handle.h"
#include "platform/web_auth_desktop.h"

namespace brimlet::platform::web_auth {
namespace {

// A folder of this test's own, removed at the end.
struct WebAuthScratchDir {
  WebAuthScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimlet-webauth-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~WebAuthScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  const std::filesystem::path& path() const { return root; }
  std::filesystem::path root;
};

std::string read_written(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class DesktopWebAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_driver(browser_session_driver([this](std::string url) -> std::expected<void, std::string> {
      opened.push_back(url);
      if (!opener_works) return std::unexpected(std::string("xdg-open: not found"));
      return {};
    }));
  }
  void TearDown() override { set_session_driver({}); }

  std::uint64_t start(const std::string& url, std::vector<SessionResult>& sink) {
    std::uint64_t id = 0;
    EXPECT_TRUE(app.run_on_main_thread(
        [&] { id = run_web_auth_session(url, "derarevu-dorodi", "main", [&sink](SessionResult r) { sink.push_back(std::move(r)); }); }));
    return id;
  }

  AppHandle app = AppHandle::create();
  bool opener_works = true;
  std::vector<std::string> opened;
};

TEST_F(DesktopWebAuth, OnlyTheWaitingSchemesLinkEndsTheSessionOnce) {
  std::vector<SessionResult> got;
  start("https://id.example/signin?email=a%40b", got);
  EXPECT_EQ(opened, std::vector<std::string>{"https://id.example/signin?email=a%40b"});
  EXPECT_TRUE(got.empty());

  struct Case {
    const char* link;
    bool taken;
  } cases[] = {
      {"mailto:x@y", false},
      {"brimlet://oauth/callback?state=s", false},
      {"derarevu-dorodix://callback?accessToken=t", false},
      {"/tmp/derarevu-dorodi:callback", false},
      {"", false},
      {"DERAREVU-DORODI://callback?accessToken=t&email=a%40b", true},
      {"derarevu-dorodi://callback?accessToken=again", false},  // the session already ended
  };
  for (const auto& c : cases) EXPECT_EQ(deliver_callback(c.link), c.taken) << c.link;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], "DERAREVU-DORODI://callback?accessToken=t&email=a%40b");
  EXPECT_EQ(active_sessions(), 0u);
}

TEST_F(DesktopWebAuth, ACancelledOrReplacedSessionTakesNoLinkAndNoOpenerFailsTheStart) {
  std::vector<SessionResult> first, second;
  const auto id = start("https://id.example/1", first);
  EXPECT_TRUE(app.run_on_main_thread([&] { cancel_if_active(id); }));
  EXPECT_FALSE(deliver_callback("derarevu-dorodi://callback?x=1"));
  EXPECT_TRUE(first.empty());

  start("https://id.example/2", first);
  start("https://id.example/3", second);  // replaces the second start, which is told it was cancelled
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].error().message, "error.auth.oauth_cancelled");
  EXPECT_TRUE(deliver_callback("derarevu-dorodi://callback?x=3"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(*second[0], "derarevu-dorodi://callback?x=3");

  opener_works = false;
  std::vector<SessionResult> failed;
  start("https://id.example/4", failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error().detail, "start_failed");
  EXPECT_FALSE(deliver_callback("derarevu-dorodi://callback?x=4"));
  EXPECT_EQ(active_sessions(), 0u);
}

// The sign-in address comes from the backend's answer: only an https address with a host reaches the opener.
TEST_F(DesktopWebAuth, OnlyAnHttpsSignInAddressIsOpened) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://accounts.example/o/oauth2/auth?client_id=c&hl=en", true},
      {"HTTPS://Accounts.Example/signin", true},
      {"https://user@id.example:8443/signin", true},
      {"http://id.example/signin", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"derarevu-dorodi://callback?accessToken=t", false},
      {"smb://share.example/x", false},
      {"-https://id.example/", false},
      {"https:///etc/passwd", false},
      {"https://", false},
      {"https://@/x", false},
      {"https://:443/x", false},
      {"https://id.example/a b", false},
      {"https://id.example/\nfile:///etc/passwd", false},
      {"https:\\\\id.example\\x", false},
      {"https://id.example\\@evil.example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openable_sign_in_address(c.url), c.opened) << c.url;
    opened.clear();
    std::vector<SessionResult> got;
    start(c.url, got);
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
    // An opened address waits for its callback; a refused one has already failed and waits for nothing.
    EXPECT_EQ(deliver_callback("derarevu-dorodi://callback?accessToken=t"), c.opened) << c.url;
    ASSERT_EQ(got.size(), 1u) << c.url;
    if (!c.opened) {
      EXPECT_EQ(got[0].error().detail, "start_failed") << c.url;
    }
  }
  EXPECT_EQ(active_sessions(), 0u);
}

TEST(SchemeHandler, WritesTheDesktopFileAndKeepsOtherDefaults) {
  WebAuthScratchDir dir;
  const auto apps = dir.path() / "data" / "applications";
  const auto mimeapps = dir.path() / "config" / "mimeapps.list";
  std::filesystem::create_directories(mimeapps.parent_path());
  std::ofstream(mimeapps) << "[Added Associations]\ntext/html=firefox.desktop;\n[Default Applications]\n"
                             "x-scheme-handler/derarevu-dorodi=old.desktop\nx-scheme-handler/mailto=mutt.desktop\n";
  auto written = register_scheme_handler("Derarevu-Dorodi", "/opt/brimlet/bin/brimlet", apps, mimeapps);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, apps / "brimlet-derarevu-dorodi.desktop");
  EXPECT_EQ(read_written(*written),
            "[Desktop Entry]\nType=Application\nName=Brimlet sign-in\nNoDisplay=true\nTerminal=false\n"
            "Exec=\"/opt/brimlet/bin/brimlet\" %u\nMimeType=x-scheme-handler/derarevu-dorodi;\n");
  EXPECT_EQ(read_written(mimeapps),
            "[Added Associations]\ntext/html=firefox.desktop;\n[Default Applications]\n"
            "x-scheme-handler/derarevu-dorodi=brimlet-derarevu-dorodi.desktop\nx-scheme-handler/mailto=mutt.desktop\n");
  // Again: the same files, no second line.
  ASSERT_TRUE(register_scheme_handler("derarevu-dorodi", "/opt/brimlet/bin/brimlet", apps, mimeapps));
  EXPECT_EQ(read_written(mimeapps),
            "[Added Associations]\ntext/html=firefox.desktop;\n[Default Applications]\n"
            "x-scheme-handler/derarevu-dorodi=brimlet-derarevu-dorodi.desktop\nx-scheme-handler/mailto=mutt.desktop\n");

  // No list yet: one is made. A scheme or program that would change the file's lines is refused.
  const auto fresh = dir.path() / "fresh" / "mimeapps.list";
  ASSERT_TRUE(register_scheme_handler("derarevu-dorodi", "/usr/bin/brimlet", apps, fresh));
  EXPECT_EQ(read_written(fresh), "[Default Applications]\nx-scheme-handler/derarevu-dorodi=brimlet-derarevu-dorodi.desktop\n");
  for (const char* scheme : {"bad scheme", "x\nExec=evil", "../up", "", "1abc"}) {
    EXPECT_FALSE(register_scheme_handler(scheme, "/usr/bin/brimlet", apps, fresh)) << scheme;
  }
  EXPECT_FALSE(register_scheme_handler("derarevu-dorodi", "/tmp/a\"b\nExec=evil", apps, fresh));
}

// Links planted where the files go (the entry, the list, and the fixed temporary names once used) lead to files of
// the user's that must stay as they are: each is replaced by the file written, never written through.
TEST(SchemeHandler, ALinkPlantedAtATargetIsNeverFollowed) {
  WebAuthScratchDir dir;
  const auto apps = dir.path() / "apps";
  const auto mimeapps = dir.path() / "config" / "mimeapps.list";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(mimeapps.parent_path());
  const auto precious = dir.path() / "precious";
  std::ofstream(precious) << "keep me\n";
  const auto desktop = apps / "brimlet-derarevu-dorodi.desktop";
  for (const auto& link : {desktop, std::filesystem::path(desktop.string() + ".part"), mimeapps,
                           std::filesystem::path(mimeapps.string() + ".part")})
    std::filesystem::create_symlink(precious, link);
  ASSERT_TRUE(register_scheme_handler("derarevu-dorodi", "/usr/bin/brimlet", apps, mimeapps));
  EXPECT_EQ(read_written(precious), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(desktop));
  EXPECT_FALSE(std::filesystem::is_symlink(mimeapps));
  // The list's lines were read where the link led, and kept.
  EXPECT_EQ(read_written(mimeapps),
            "keep me\n[Default Applications]\nx-scheme-handler/derarevu-dorodi=brimlet-derarevu-dorodi.desktop\n");
  EXPECT_NE(read_written(desktop).find("MimeType=x-scheme-handler/derarevu-dorodi;"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::platform::web_auth

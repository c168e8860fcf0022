// A Gmail web sign-in through the running program on a Linux desktop: the sign-in address goes to the browser
// (recorded here), the test plays the browser up to the landing page's redirect, and a second launch with that
// link hands it to the instance, which completes the sign-in; the scheme's handler is registered on the way. Under
// the test policy the program follows the redirects itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/http/transport.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class GmailWebSignInIpc : public ::testing::Test {
 protected:
  void launch(std::map<std::string, std::string> more) {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gmailweb", .machine = "gmail-web-machine",
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    for (auto& [k, v] : more) o.env[k] = v;
    auto peers = testing::mail_peers();
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers->smtps_port);
    sandbox = std::make_unique<Sandbox>(o);
    // The user signed in with a password before (the main account the Gmail account is added beside).
    const auto main = testing::on_first_instance(*sandbox, [&](const testing::Process& events) {
      return testing::sign_in_main_account(*sandbox, fake, *peers, events,
                                           "gmail-main-" + std::to_string(::getpid()) + "@corp.test");
    });
    ASSERT_FALSE(main.empty());
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    instance = start(*sandbox, "instance");
  }
  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  Called sign_in() {
    return call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
  }
  void expect_signed_in(const Called& answer) {
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    const std::string id = answer.value.value("account_id", "");
    ASSERT_FALSE(id.empty()) << answer.value.dump();
    EXPECT_EQ(q("SELECT provider || '|' || is_main FROM accounts WHERE id = '" + id + "'"), "gmail|0");
    EXPECT_EQ(q("SELECT service FROM oauth_tokens WHERE account_id = '" + id + "'"), "gmail_api");
  }

  const std::string email = "webby@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::filesystem::path test_dir;
};

TEST_F(GmailWebSignInIpc, TheBrowsersCallbackReachesTheInstanceThroughASecondLaunch) {
  test_dir = std::filesystem::temp_directory_path() / ("brimlet-openlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(test_dir);
  const auto log = test_dir / "opened.txt";
  launch({{"BRIMLET_OPEN_URL_LOG", log.string()}, {"XDG_CONFIG_HOME", (test_dir / "config").string()}});
  auto answer = std::async(std::launch::async, [&] { return sign_in(); });
  std::string opened;
  ASSERT_TRUE(eventually([&] {
    opened = read_file(log);
    return !opened.empty();
  }, 30s));
  while (!opened.empty() && opened.back() == '\n') opened.pop_back();
  ASSERT_TRUE(opened.starts_with(fake.origin() + "/google/signin?")) << opened;

  // The browser: the identity page ends on a redirect into the callback scheme.
  auto settings = platform::http::settings_from_environment(5000ms, 15000ms);
  settings.follow_redirects = false;
  settings.ca_file = fake.ca_file();
  auto transport = platform::http::HttpTransport::create(settings);
  ASSERT_TRUE(transport) << transport.error();
  platform::http::Request page;
  page.url = opened;
  auto identity = rt::testing::run_on(rt::process_runtime().executor(), (*transport)->send(std::move(page)));
  ASSERT_TRUE(identity) << identity.error().text;
  const auto location = platform::http::find_header(identity->headers(), "Location");
  ASSERT_TRUE(location);
  ASSERT_TRUE(location->starts_with("derarevu-dorodi://")) << *location;

  // A link of another scheme is not taken for the callback; the real one ends the sign-in.
  Process stray(*sandbox, {"derarevu-dorodix://callback?accessToken=forged"}, "stray");
  stray.wait(20s);
  EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout);
  Process handover(*sandbox, {std::string(*location)}, "handover");
  handover.wait(20s);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  expect_signed_in(answer.get());

  const auto desktop = sandbox->root() / "data" / "applications" / "brimlet-derarevu-dorodi.desktop";
  EXPECT_NE(read_file(desktop).find("MimeType=x-scheme-handler/derarevu-dorodi;"), std::string::npos);
  EXPECT_NE(read_file(test_dir / "config" / "mimeapps.list")
                .find("x-scheme-handler/derarevu-dorodi=brimlet-derarevu-dorodi.desktop"),
            std::string::npos);
  std::filesystem::remove_all(test_dir);
}

// A backend whose landing answer is not an https address: the sign-in fails and nothing reaches the browser.
TEST_F(GmailWebSignInIpc, ASignInAddressThatIsNotHttpsIsNeverOpened) {
  test_dir = std::filesystem::temp_directory_path() / ("brimlet-openlog-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(test_dir);
  const auto log = test_dir / "opened.txt";
  launch({{"BRIMLET_OPEN_URL_LOG", log.string()}, {"XDG_CONFIG_HOME", (test_dir / "config").string()}});
  for (const char* hostile : {"file:///etc/passwd", "javascript:alert(document.cookie)", "smb://share.example/run.desktop",
                              "http://id.example/google/signin", "https:///etc/passwd"}) {
    fake.configure({{"landing_url", hostile}});
    const auto answer = sign_in();
    EXPECT_NE(answer.code, 0) << hostile << ": " << answer.value.dump();
    EXPECT_EQ(read_file(log), "") << hostile;
  }
  EXPECT_EQ(q("SELECT count(*) FROM accounts WHERE provider = 'gmail'"), "0");
  std::filesystem::remove_all(test_dir);
}

TEST_F(GmailWebSignInIpc, UnderTheFollowPolicyTheProgramPlaysTheBrowser) {
  launch({{"BRIMLET_WEB_AUTH", "follow"}});
  expect_signed_in(sign_in());
  EXPECT_EQ(fake.journal_for("/google/signin").size(), 1u);
}

}  // namespace
}  // namespace brimlet::testing

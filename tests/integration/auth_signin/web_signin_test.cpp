// The web sign-in in one process against the fake backend, suite and Google: the suite's sign-in window played
// by the page driver over the real loopback listener, Google through a scripted web-authentication session that
// follows the fake identity page to its app-scheme redirect, and the refusals on the way.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/auth/web_signin.h"
#include "logging/setup.h"
#include "platform/web_auth.h"
#include "signin_in_process.h"
#include "support/sign_in_page_driver.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Outcome = std::expected<nlohmann::ordered_json, error::IpcError>;

// Everything down to debug into a log of the test's own, for the lines a sign-in writes.
class DebugLog {
 public:
  DebugLog() {
    logging::InstallOptions log;
    log.dir = dir_.path();
    log.to_stdout = false;
    // Answers for the log variable alone, so the log settings of the real environment have no
    // influence on the test.
    log.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == logging::kLogVariable) return std::string("debug");
      return std::nullopt;
    };
    EXPECT_EQ(logging::install(std::move(log)), std::nullopt);
  }
  // The log is uninstalled in the destructor body, before the members go, so the directory is
  // removed only after logging has let go of it.
  ~DebugLog() { logging::uninstall(); }
  // Reads the file anew on each call, so lines written since the last look are included.
  std::string text() const {
    std::ifstream in(dir_.path() / "brimlet.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  test::TempDir dir_;
};

// Adds the state that outlives a single fixture: the session driver is process-wide and is cleared
// both before and after a test, so that no script leaks into the next one. The destructor also
// checks that no sign-in window or system session is left. The base destructor then looks at the
// main window, so a test that closes it has to create it again.
class WebSignIn : public InProcessSignIn {
 protected:
  WebSignIn() { platform::web_auth::set_session_driver({}); }
  ~WebSignIn() override {
    platform::web_auth::set_session_driver({});
    EXPECT_FALSE(app.window("oauth-login"));
    EXPECT_EQ(platform::web_auth::active_sessions(), 0u);
  }

  // Runs the command on a thread of its own, which leaves the test thread free to play the page or
  // move the clock. The parsed request is copied into the task, but the clock is held by pointer
  // and must outlive the future. Destroying such a future blocks until the command ends, so a test
  // has to bring each sign-in to an end.
  std::future<Outcome> start(Json request, rt::Clock* clock = nullptr) {
    auto read = commands::auth::read_start_oauth_login_request(request);
    EXPECT_TRUE(read);
    return std::async(std::launch::async, [this, r = *read, clock] {
      return run(commands::auth::start_oauth_login(state, app, r, clock));
    });
  }

  // The user signs in on the landing page the window reached, and its completion page hands the message over.
  void sign_in_on_the_landing_page(const std::string& name) {
    SignInPageDriver page(app);
    // A failed assertion leaves this helper only; the calling test goes on to its own wait for the
    // result.
    ASSERT_TRUE(page.wait_for_landing()) << name;
    auto landing = fetch(page.page());
    page.hand_over(run(landing.read_all(platform::http::kDataAnswerLimit)).value());
  }

  // The scripted system session: it loads the identity page and ends on its redirect to the app's scheme.
  void script_google_session() {
    platform::web_auth::set_session_driver(
        {[](std::string_view url, std::string_view, std::uint64_t, platform::web_auth::Deliver deliver) {
           // The driver reports the session as started and returns while a detached thread does
           // the blocking request. The address arrives as a view, so it is copied into a string
           // the thread owns. The result is delivered later, as a real session would do it.
           std::thread([u = std::string(url), deliver] {
             auto answer = fetch(u);
             // The redirect is the result here and must not be followed, which is why fetch leaves
             // it alone. An answer without a Location counts as the user cancelling.
             auto location = platform::http::find_header(answer.headers(), "Location");
             if (location) deliver(std::string(*location));
             else deliver(std::unexpected(error::IpcError::validation("error.auth.oauth_cancelled")));
           }).detach();
           return true;
         },
         [](std::uint64_t) {}});
  }
};

// Follows one sign-in from the loading page to the stored account, then checks that the listener
// is gone and what the log shows.
TEST_F(WebSignIn, SuiteMainSignInThroughTheWindowAndTheListener) {
  // Everything down to debug goes to a log of this test's own, which must never show the flow's secret.
  DebugLog log;
  const std::string email = "web-main@corp.test";
  provision(email);
  auto done = start({{"email", email}});
  SignInPageDriver page(app);
  ASSERT_TRUE(page.wait_for_landing()) << "the window never left the loading page";
  EXPECT_NE(page.page().find("/suite/landing?email="), std::string::npos) << page.page();
  auto window = app.window("oauth-login");
  EXPECT_EQ(window->parent, "main");
  // The main window takes no input while the sign-in window is open. The base fixture checks at
  // the end that it does again.
  EXPECT_TRUE(app.window("main")->inert);
  EXPECT_NE(window->user_agent.find("Safari/605.1.15"), std::string::npos);
  EXPECT_EQ(window->title, "Brimlet 로그인");  // no locale set: Korean
  EXPECT_EQ(std::pair(window->width, window->height), std::pair(532.0, 700.0));
  EXPECT_EQ(window->init_script.find("__ZV_OAUTH_"), std::string::npos);

  // Stray, foreign and beacon requests: answered, and the wait goes on.
  EXPECT_EQ(page.request("GET", "/favicon.ico"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  // With the foreign name the request gets the same 404 as an unknown path. Without it,
  // /oauth-cancel ends the sign-in, as the tests further down rely on.
  EXPECT_EQ(page.request("GET", "/oauth-cancel", {}, std::string("evil.example")),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.request("GET", "/oauth-debug?msg=inject%20done&i=1"),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  // Still running after 100 ms shows that none of the three requests ended the flow.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  // A new-window link that is no web address is cancelled and opens nothing; the warning names it without the
  // secret.
  const std::string marker = "http://127.0.0.1:" + std::to_string(page.port()) + "/" + page.secret() +
                             "/oauth-external?url=javascript%3Aalert(1)";
  // The marker decodes to javascript:alert(1), whose scheme is neither http nor https. A false
  // result means that the navigation was refused, so the window stays on its page.
  EXPECT_FALSE(app.navigate("oauth-login", marker));

  // The completion page hands over what the landing page gave it.
  auto landing = fetch(page.page());
  const std::string message = run(landing.read_all(platform::http::kDataAnswerLimit)).value();
  const std::string answer = page.hand_over(message);
  // Fixes the length of the complete answer, status line and headers included, so a change to any
  // of them that alters the size shows up here.
  EXPECT_EQ(answer.size(), 196u);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  // The bounded wait turns a sign-in that hangs into a failure; get alone would block without end.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  EXPECT_EQ((*result)["email"], email);
  EXPECT_EQ((*result)["message"], "OAuth 로그인 성공");
  const std::string id = (*result)["account_id"];
  // The columns are joined into one string because scalar gives back a single value. The 1 in the
  // third place is the main mark.
  EXPECT_EQ(scalar("SELECT provider || '|' || auth_type || '|' || is_main || '|' || display_name FROM accounts WHERE id = '" + id + "'"),
            "quorvane|oauth2|1|Parleva User");
  // The last part is 1 when a refresh token was stored.
  EXPECT_EQ(scalar("SELECT service || '|' || (refresh_token IS NOT NULL) FROM oauth_tokens WHERE account_id = '" + id + "'"),
            "quorvane|1");
  // The setting is stored as JSON text, so the quotation marks belong to the value.
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'oauthIdp'"), "\"quorvane\"");
  // The listener is gone with the flow.
  EXPECT_TRUE(page.request("GET", "/oauth-cancel").starts_with("connect failed"));

  std::stringstream text(log.text());
  // Only the sign-in window's lines are collected, so the two messages looked for below must come
  // from that part of the log.
  std::string window_lines;
  for (std::string line; std::getline(text, line);)
    if (line.find("[oauth-win]") != std::string::npos) window_lines += line + "\n";
  // Logged addresses keep host and port but show *** where the secret stands in the path.
  const std::string listener = "http://127.0.0.1:" + std::to_string(page.port()) + "/***/";
  EXPECT_NE(window_lines.find("[oauth-win] navigate scheme=http → " + listener + "oauth-token?"), std::string::npos)
      << window_lines;
  EXPECT_NE(window_lines.find("[oauth-win] 새 창 링크가 허용 스킴(http/https)이 아니어서 무시: " + listener + "oauth-external?"),
            std::string::npos)
      << window_lines;
  // str gives the whole buffer even though getline has read through it, so this covers the
  // complete log and not just the window's lines.
  EXPECT_EQ(text.str().find(page.secret()), std::string::npos) << "the flow's secret reached the log";
}

// Covers the Google road for a sub account. It needs a main account whose policy allows more,
// since the sign-in is asked for with sub_add.
TEST_F(WebSignIn, GmailSubAccountThroughTheScriptedSession) {
  main_account_allowing_subs();
  const std::string email = "someone@gmail.example";
  provision(email, {{"AppEmailServiceProvider", "Google"}});
  script_google_session();
  // The provider is given with blanks and mixed case and must still be taken as gmail. Calling get
  // at once is fine here, because the scripted session finishes without help from the test thread.
  auto result = start({{"email", email}, {"provider", "  GMail "}, {"sub_add", true}}).get();
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  const std::string id = (*result)["account_id"];
  EXPECT_EQ(scalar("SELECT provider || '|' || is_main || '|' || display_name || '|' || avatar_url FROM accounts WHERE id = '" + id + "'"),
            "gmail|0|Gmail User|https://lh3.example/photo.jpg");
  // The middle test is for NULL, the reverse of the suite's check, so 1 means that no refresh
  // token was stored for Gmail.
  EXPECT_EQ(scalar("SELECT service || '|' || (refresh_token IS NULL) || '|' || scope FROM oauth_tokens WHERE account_id = '" + id + "'"),
            "gmail_api|1|https://mail.google.com/ openid https://www.googleapis.com/auth/userinfo.email");
  EXPECT_EQ(fake().journal_for("/google/oauth2/v3/userinfo").size(), 1u);
}

// Signs in with an address other than the one asked for, on three roads with a message key of
// their own: Google, suite main and suite re-authentication.
TEST_F(WebSignIn, EmailMismatchesAreRefusedWithTheirKeysAndParams) {
  struct Case {
    const char* name;
    Json request;
    Json settings;
    const char* key;
    const char* authenticated;
  } cases[] = {
      {"google", {{"email", "asked@gmail.example"}, {"provider", "gmail"}, {"reauth", true}},
       {{"google_email", "other@gmail.example"}}, "error.account.google_email_mismatch", "other@gmail.example"},
      {"suite main", {{"email", "asked@corp.test"}}, {{"landing_email", "intruder@corp.test"}},
       "error.account.account_email_mismatch", "intruder@corp.test"},
      {"suite reauth", {{"email", "asked@corp.test"}, {"reauth", true}}, {{"landing_email", "Intruder@corp.test"}},
       "error.account.reauth_email_mismatch", "Intruder@corp.test"},
  };
  script_google_session();
  for (const auto& c : cases) {
    // The reset drops the addresses configured for the case before, which would otherwise carry
    // over into this one.
    fake().reset();
    provision(c.request["email"]);
    fake().configure(c.settings);
    auto done = start(c.request);
    // The Google case is finished by the scripted session; the suite cases wait until somebody
    // completes the page in the window.
    if (c.request.value("provider", "") != "gmail") sign_in_on_the_landing_page(c.name);
    auto result = done.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.key) << c.name;
    ASSERT_TRUE(result.error().params) << c.name;
    Json params = Json::object();
    for (const auto& [k, v] : *result.error().params) params[k] = v;
    EXPECT_EQ(params, (Json{{"authenticated", c.authenticated}, {"expected", c.request["email"]}})) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "0") << c.name;
  }
}

TEST_F(WebSignIn, AnOrganisationsOwnServerServesTheLandingOnlyOverHttps) {
  const std::string email = "org@corp.test";
  // The added slash checks that a configured address ending in one still leads to the right
  // landing path.
  provision(email, {{"AppEnterpriseServerAddr", fake().other_origin() + "/"}});
  auto done = start({{"email", email}});
  SignInPageDriver page(app);
  ASSERT_TRUE(page.wait_for_landing());
  // Cancelling is enough to end this part, since what matters is which server got the landing
  // request.
  page.request("GET", "/oauth-cancel");
  EXPECT_FALSE(done.get());
  auto landing = fake().journal_for("/v1/auth/landing/brimlet");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].origin, "other");
  // The exact body is compared: the scheme is an empty string and the type an explicit null, and
  // neither is left out.
  EXPECT_EQ(landing[0].body, R"({"email":"org@corp.test","scheme":"","type":null})");

  fake().clear_journal();
  provision(email, {{"AppEnterpriseServerAddr", fake().plain_origin()}});
  auto refused = start({{"email", email}}).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.auth.oauth_config_missing");
  EXPECT_EQ(refused.error().detail, "landing base not https");
  // The empty journal shows that the plain address was turned down before a request was sent to
  // it.
  EXPECT_TRUE(fake().journal_for("/v1/auth/landing/brimlet").empty());
}

// The completed page carries no address here, so the sign-in has to ask the suite who the user is.
// The mismatch must be found with that answer too, and must report the address it gave.
TEST_F(WebSignIn, SuiteMessageWithoutEmailIsCheckedAgainstTheSuiteUser) {
  const std::string email = "asked@corp.test";
  provision(email);
  fake().configure({{"landing_email_field", false}, {"landing_email", "someone-else@corp.test"}});
  auto done = start({{"email", email}});
  sign_in_on_the_landing_page("no e-mail in the message");
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error.account.account_email_mismatch");
  EXPECT_EQ(result.error().params->at("authenticated"), "someone-else@corp.test");
  EXPECT_GE(fake().journal_for("/suite/api/user").size(), 1u);
}

// When neither the page nor the suite names an address, the sign-in ends with one and the same
// error, whether the user has no address, the token is refused or the answer cannot be read.
TEST_F(WebSignIn, ASuiteMessageWithNoEmailAnywhereIsRefused) {
  const std::string email = "asked@corp.test";
  struct Case {
    const char* name;
    FakeAnswer user;
  } cases[] = {
      {"the suite user has no e-mail", {.status = 200, .json = Json{{"name", "No Mail"}}}},
      {"the suite refuses the token", {.status = 401, .json = Json{{"error", "invalid_token"}}}},
      {"the suite answers garbage", {.status = 200, .body = std::string("<html>")}},
  };
  for (auto& c : cases) {
    fake().reset();
    provision(email);
    // The reset at the top of the loop also undoes this setting, so it has to be made again for
    // each case.
    fake().configure({{"landing_email_field", false}});
    fake().script("/suite/api/user", {c.user});
    auto done = start({{"email", email}});
    sign_in_on_the_landing_page(c.name);
    auto result = done.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "error.auth.email_missing_from_token") << c.name;
    EXPECT_EQ(result.error().code, error::ErrorCode::auth) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "0") << c.name;
  }
}

TEST_F(WebSignIn, TimeLimitsEndTheWindowAndTheSessionLeavingNothingBehind) {
  // Time moves only when the test advances it, so limits of 120 s and 300 s cost no real waiting.
  // The clock is declared before the blocks and so outlives the sign-ins that hold a pointer to
  // it.
  rt::ManualClock clock;
  {  // the window: no token within 120 s
    const std::string email = "slow@corp.test";
    provision(email);
    auto done = start({{"email", email}}, &clock);
    SignInPageDriver page(app);
    ASSERT_TRUE(page.wait_for_landing());
    // The timers must be registered before the clock moves. A limit that began after the advance
    // would count from the later time, and the checks at 119 s and 120 s would no longer fit.
    ASSERT_TRUE(clock.wait_for_timers(2));  // the route's limit and the loading-page task's check
    clock.advance(119s);
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    // One second before the limit the listener still answers.
    EXPECT_TRUE(page.request("GET", "/oauth-debug?msg=still&i=2").starts_with("HTTP/1.1 204"));
    // 119 s and 1 s make exactly 120 s, so the limit has to fire at the boundary and not after it.
    clock.advance(1s);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, error::ErrorCode::network);
    EXPECT_EQ(result.error().message, "error.auth.oauth_callback_failed");
    EXPECT_EQ(result.error().detail, "timeout 120s");
    EXPECT_TRUE(page.request("GET", "/oauth-cancel").starts_with("connect failed"));
    EXPECT_FALSE(app.window("oauth-login"));
    EXPECT_TRUE(rt::testing::eventually([&] { return clock.pending_timers() == 0; })) << "a wait outlived the sign-in";
  }
  // Added only now, so the window part above ran on an install without accounts. This is also the
  // one account the last check counts.
  main_account_allowing_subs();
  const std::string gmail = "slow@gmail.example";
  provision(gmail);
  {  // the system session: no redirect within 300 s; the session is cancelled by its number
    std::mutex mutex;
    std::vector<std::uint64_t> started, cancelled;
    // Records the numbers of started and cancelled sessions. The lock is needed because the
    // callbacks run on other threads than the test.
    platform::web_auth::set_session_driver(
        {[&](std::string_view, std::string_view, std::uint64_t id, platform::web_auth::Deliver) {
           std::lock_guard lock(mutex);
           started.push_back(id);
           return true;  // and never ends by itself
         },
         [&](std::uint64_t id) {
           std::lock_guard lock(mutex);
           cancelled.push_back(id);
         }});
    auto done = start({{"email", gmail}, {"provider", "gmail"}, {"sub_add", true}}, &clock);
    // One timer is enough here: this road has a time limit but no loading page to watch.
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_TRUE(app.window("main")->inert);
    EXPECT_EQ(platform::web_auth::active_sessions(), 1u);
    clock.advance(299s);
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "error.auth.oauth_callback_failed");
    EXPECT_EQ(result.error().detail, "timeout 300s");
    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), 1u);
    // Equal lists mean one cancellation, carrying the number the session was started with.
    EXPECT_EQ(cancelled, started);
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
  {  // a main loop that takes no more work: nothing is started and the windows take input again
    // Returning false tells the sign-in that its work was not accepted by the main loop. It must
    // then fail by itself and not wait for a call that will not come.
    app.set_main_thread([](std::function<void()>) { return false; });
    auto result = start({{"email", gmail}, {"provider", "gmail"}, {"sub_add", true}}, &clock).get();
    // Cleared straight after the result, because the rest of the test and the fixture's checks use
    // the app again.
    app.set_main_thread(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "error.auth.oauth_callback_failed");
    EXPECT_EQ(result.error().detail, "main_thread_dispatch");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "1");
}

TEST_F(WebSignIn, OverlappingSystemSessionsKeepTheWindowsInertUntilTheLastEnds) {
  main_account_allowing_subs();
  provision("first@gmail.example");
  provision("second@gmail.example");
  // Sessions start and then stay silent, and cancelling does nothing, so the endings seen below
  // come from the program and not from the driver.
  platform::web_auth::set_session_driver(
      {[](std::string_view, std::string_view, std::uint64_t, platform::web_auth::Deliver) { return true; },
       [](std::uint64_t) {}});
  rt::ManualClock clock;
  ASSERT_TRUE(app.create_window("viewer"));
  // The focus is put on a window other than main so that a change of focus to main can be seen.
  ASSERT_TRUE(app.focus_window("viewer"));
  auto first = start({{"email", "first@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock);
  // The first session has to be running before the second one starts, or there would be nothing to
  // replace.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The second sign-in's session replaces the first one's, which ends as cancelled; the windows stay inert for
  // the session still running.
  auto second = start({{"email", "second@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "error.auth.oauth_cancelled");
  EXPECT_TRUE(app.window("main")->inert);
  EXPECT_TRUE(app.window("viewer")->focused) << "the app window comes forward only when the last session ends";
  // The second session's own limit must be registered before the clock jumps by 300 s.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(300s);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get().error().detail, "timeout 300s");
  EXPECT_FALSE(app.window("main")->inert);
  // The last ending releases the input and moves the focus from viewer to main.
  EXPECT_TRUE(app.window("main")->focused);
}

// The system session hangs on the app window in front (settings before main, none without either), that window
// takes the focus back when the session ends, and every ending writes one summary with the sign-in's seconds.
TEST_F(WebSignIn, TheSystemSessionHangsOnTheAppWindowInFrontAndEndsWithItFocusedAndASummary) {
  DebugLog log;
  main_account_allowing_subs();
  provision("front@gmail.example");
  rt::ManualClock clock;
  ASSERT_TRUE(app.create_window("settings"));
  // Main has the focus, yet the anchor logged below is settings: the choice follows a fixed order
  // of windows and not the focus.
  ASSERT_TRUE(app.focus_window("main"));
  script_google_session();
  // The clock is not advanced during this sign-in, so the summary must report exactly 0s.
  auto signed_in = start({{"email", "front@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock).get();
  ASSERT_TRUE(signed_in) << signed_in.error().message << " " << signed_in.error().detail.value_or("");
  EXPECT_TRUE(log.has("[oauth-native] 시작 scheme=derarevu-dorodi anchor=settings id=")) << log.text();
  EXPECT_TRUE(app.window("settings")->focused);
  EXPECT_FALSE(app.window("settings")->inert);
  EXPECT_TRUE(log.has("[INFO][brimlet_desktop_lib::commands::auth::web_signin] [oauth-hybrid] 요약 — "
                      "경로=native-session 결과=성공 경과=0s\n"))
      << log.text();

  // The user closes the sheet after seven seconds.
  std::mutex mutex;
  // Keeps the session's callback so that the test itself decides when and how the session ends.
  std::optional<platform::web_auth::Deliver> running;
  platform::web_auth::set_session_driver(
      {[&](std::string_view, std::string_view, std::uint64_t, platform::web_auth::Deliver deliver) {
         std::lock_guard lock(mutex);
         running = std::move(deliver);
         return true;
       },
       [](std::uint64_t) {}});
  provision("later@gmail.example");
  auto closing = start({{"email", "later@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock);
  // Waiting for the timer makes sure that the sign-in has begun before the clock moves, so the 7 s
  // count fully towards its duration.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(7s);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(running);
    (*running)(std::unexpected(error::IpcError::validation("error.auth.oauth_cancelled")));
  }
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "error.auth.oauth_cancelled");
  EXPECT_TRUE(log.has("[WARN][brimlet_desktop_lib::commands::auth::web_signin] [oauth-hybrid] 요약 — "
                      "경로=native-session 결과=취소 경과=7s 사유=[VALIDATION] error.auth.oauth_cancelled\n"))
      << log.text();

  // A focus the window system refuses is only noted.
  platform::web_auth::set_session_driver({});
  app.fail_operation(platform::WindowOperation::focus, "refused");
  provision("refused@gmail.example");
  auto refused = start({{"email", "refused@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock).get();
  ASSERT_FALSE(refused);
  // The result is that of the session; the failed focus must not replace it.
  EXPECT_EQ(refused.error().detail, "start_failed");
  EXPECT_TRUE(log.has("[oauth-native] 앱 창 포커스 실패 label=settings: refused")) << log.text();
  EXPECT_TRUE(log.has("[oauth-hybrid] 요약 — 경로=native-session 결과=실패 경과=0s "
                      "사유=[NETWORK] error.auth.oauth_callback_failed\n"))
      << log.text();

  // Without an app window the session hangs on none and no window is focused.
  ASSERT_TRUE(app.close_window("settings"));
  ASSERT_TRUE(app.close_window("main"));
  // Counts the focus warnings in the whole log. The step before has already written some, so the
  // next one compares the count before and after and does not expect zero.
  const auto focus_failures = [&] {
    std::size_t n = 0;
    const std::string text = log.text();
    for (auto at = text.find("앱 창 포커스 실패"); at != std::string::npos; at = text.find("앱 창 포커스 실패", at + 1)) ++n;
    return n;
  };
  const std::size_t before = focus_failures();
  auto alone = start({{"email", "refused@gmail.example"}, {"provider", "gmail"}, {"sub_add", true}}, &clock).get();
  ASSERT_FALSE(alone);
  // A dash stands in the log where the name of the anchor window would be.
  EXPECT_TRUE(log.has("[oauth-native] 시작 scheme=derarevu-dorodi anchor=- id=")) << log.text();
  EXPECT_EQ(focus_failures(), before) << "no focus is asked for without an app window";
  // The forced failure is taken back and main is created again because the fixture's destructor
  // reads that window's inert flag.
  app.fail_operation(platform::WindowOperation::focus, std::nullopt);
  ASSERT_TRUE(app.create_window("main"));
}

// Three ways out of the window, run one after another in the same app. A following sign-in can
// reach its landing page only if the one before has given up its window.
TEST_F(WebSignIn, EveryExitOfTheWindowLeavesNothingBehind) {
  const std::string email = "exits@corp.test";
  provision(email);
  {  // the user closes the window
    auto done = start({{"email", email}});
    SignInPageDriver page(app);
    ASSERT_TRUE(page.wait_for_landing());
    page.close_window();
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "error.auth.oauth_cancelled");
    // The refused connection shows that closing the window also ended the listener.
    EXPECT_TRUE(page.request("GET", "/oauth-cancel").starts_with("connect failed"));
  }
  {  // the page reports an address block
    auto done = start({{"email", email}});
    SignInPageDriver page(app);
    ASSERT_TRUE(page.wait_for_landing());
    page.request("GET", "/oauth-blocked?host=corp.example&via=title");
    auto result = done.get();
    ASSERT_FALSE(result);
    // A block reported by the page has a message of its own and is not treated as the user
    // cancelling.
    EXPECT_EQ(result.error().message, "error.auth.oauth_ip_blocked");
  }
  {  // the user refused on the landing page
    auto done = start({{"email", email}});
    SignInPageDriver page(app);
    ASSERT_TRUE(page.wait_for_landing());
    page.request("GET", "/oauth-cancel");
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "error.auth.oauth_cancelled");
  }
}

// Goes along the Gmail road and stops it at successive points: the landing answer, the start of
// the session and Google's user information.
TEST_F(WebSignIn, LandingAndSessionRefusals) {
  main_account_allowing_subs();
  const std::string email = "refused@gmail.example";
  provision(email);
  // The same status 403 leads to two messages: an HTML body reads as an address block, a JSON body
  // as missing configuration. A code inside the JSON counts as well, since 500 is refused even
  // under status 200.
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* key;
  } cases[] = {
      {"403 html", {.status = 403, .body = std::string("<html>403 Forbidden</html>")}, "error.auth.oauth_ip_blocked"},
      {"403 json", {.status = 403, .json = Json{{"code", 403}}}, "error.auth.oauth_config_missing"},
      {"code 500", {.status = 200, .json = Json{{"code", 500}}}, "error.auth.oauth_config_missing"},
      {"no data", {.status = 200, .json = Json{{"code", 200}}}, "error.auth.oauth_config_missing"},
      // The sign-in client's own time limit ends a landing request that never gets an answer.
      {"hang", {.hang = true}, "error.auth.oauth_callback_failed"},
  };
  for (auto& c : cases) {
    // Scripts left over from the previous case are removed before the new answer is set.
    fake().clear_scripts();
    fake().script("/v1/auth/landing/gmail", {c.answer});
    auto result = start({{"email", email}, {"provider", "gmail"}, {"sub_add", true}}).get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.key) << c.name;
  }
  // Without a session on this platform the sign-in fails honestly.
  fake().clear_scripts();
  // The landing now answers normally, so the sign-in gets as far as the session, for which the
  // fixture has set no driver.
  auto result = start({{"email", email}, {"provider", "gmail"}, {"sub_add", true}}).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error.auth.oauth_callback_failed");
  EXPECT_EQ(result.error().detail, "start_failed");
  // Google refusing the token, or answering without an address.
  script_google_session();
  struct Refusal {
    FakeAnswer answer;
    const char* key;
    const char* detail;
  } refusals[] = {
      {{.status = 403, .body = std::string("denied")}, "error.gmail.request_failed", "403: denied"},
      {{.status = 401, .body = std::string("expired")}, "error.gmail.auth_failed", "userinfo 401: expired"},
      {{.status = 200, .json = Json{{"email", "  "}}}, "error.gmail.request_failed", "userinfo email 비어있음"},
  };
  // The session succeeds in these cases, so the refusals come from the user information request. A
  // 401 has its own key, while a 403 and a blank address share the general one and differ in the
  // detail. The address of two blanks counts as empty.
  for (auto& r : refusals) {
    fake().clear_scripts();
    fake().script("/google/oauth2/v3/userinfo", {r.answer});
    result = start({{"email", email}, {"provider", "gmail"}, {"sub_add", true}}).get();
    ASSERT_FALSE(result) << r.key;
    EXPECT_EQ(result.error().message, r.key);
    EXPECT_EQ(result.error().detail, r.detail);
  }
  // The one account is the main account set up at the start; the refused sign-ins added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "1");
}

}  // namespace
}  // namespace brimlet::testing

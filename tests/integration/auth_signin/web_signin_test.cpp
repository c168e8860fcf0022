// The web sign-in in one process against the fake backend, suite and Google: the suite's sign-in window played
// by the page driver over the real loopback listener, Google through a scripted web-authentication session that
// follows the fake identity page to its app-scheme redirect, and the refusals on the way.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/credential.h"
#include "app/app_state.h"
#include "appconfig/storage.h"
#include "commands/auth/web_signin.h"
#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/web_auth.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/sign_in_page_driver.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Outcome = std::expected<nlohmann::ordered_json, error::IpcError>;

FakeZeph* g_fake = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
    g_fake = new FakeZeph();
    for (const auto& [name, value] : g_fake->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("BRIMLET_QUORVANE_OAUTH_URL", (g_fake->origin() + "/suite").c_str(), 1);
    ::setenv("BRIMLET_GOOGLE_USERINFO_URL", (g_fake->origin() + "/google").c_str(), 1);
    account::credential::testing::reset_key_for_tests(std::string("web-signin-machine"));
  }
  void TearDown() override {
    delete g_fake;
    g_fake = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::testing::run_on(rt::process_runtime().executor(), std::move(task));
}

// One GET without following redirects, from the test thread.
platform::http::Response fetch(const std::string& url) {
  auto settings = platform::http::settings_from_environment(5000ms, 15000ms);
  settings.follow_redirects = false;
  auto transport = *platform::http::HttpTransport::create(settings);
  platform::http::Request request;
  request.url = url;
  auto sent = run(transport->send(std::move(request)));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().text);
  return std::move(*sent);
}

class WebSignIn : public ::testing::Test {
 protected:
  WebSignIn() {
    g_fake->reset();
    pool = test::migrated_pool(dir.path());
    (void)app.create_window("main");
    state = std::make_shared<app::AppState>(app::AppState{pool, app});
    state->http = platform::http::ZephHttpClient::shared();
    platform::web_auth::set_session_driver({});
  }
  ~WebSignIn() override {
    platform::web_auth::set_session_driver({});
    EXPECT_FALSE(app.window("oauth-login"));
    EXPECT_EQ(platform::web_auth::active_sessions(), 0u);
    EXPECT_FALSE(app.window("main")->inert);
  }

  std::future<Outcome> start(Json request) {
    auto read = commands::auth::read_start_oauth_login_request(request);
    EXPECT_TRUE(read);
    return std::async(std::launch::async, [this, r = *read] {
      return run(commands::auth::start_oauth_login(state, app, r));
    });
  }

  std::string scalar(const std::string& sql) {
    auto conn = run(pool->acquire());
    auto rows = db::query_texts(conn->get(), sql);
    if (!rows) return "error: " + rows.error().text();
    return rows->empty() ? "<none>" : rows->front();
  }

  void provision(const std::string& email, Json extra = Json::object()) {
    Json entry = {{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", 1}};
    entry.update(extra);
    g_fake->set_appconfig(email, Json::array({entry}));
  }

  // A main account whose configuration allows sub accounts.
  void main_account_allowing_subs() {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn->get().exec("INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) "
                                 "VALUES ('main-1', 'boss@corp.test', 'B', 'quorvane', 1, 't', 't')"));
    Json doc = {{"code", 200}, {"data", {{"appconfig", Json::array({{{"appconfig_id", 9}, {"AllowMultipleAccounts", "true"}}})}}}};
    auto saved = run(appconfig::storage::save_response(pool, "boss@corp.test", doc));
    ASSERT_TRUE(saved && *saved);
  }

  // The scripted system session: it loads the identity page and ends on its redirect to the app's scheme.
  void script_google_session() {
    platform::web_auth::set_session_driver(
        {[](std::string_view url, std::string_view, std::uint64_t, platform::web_auth::Deliver deliver) {
           std::thread([u = std::string(url), deliver] {
             auto answer = fetch(u);
             auto location = platform::http::find_header(answer.headers(), "Location");
             if (location) deliver(std::string(*location));
             else deliver(std::unexpected(error::IpcError::validation("error.auth.oauth_cancelled")));
           }).detach();
           return true;
         },
         [](std::uint64_t) {}});
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<app::AppState> state;
};

TEST_F(WebSignIn, SuiteMainSignInThroughTheWindowAndTheListener) {
  const std::string email = "web-main@corp.test";
  provision(email);
  auto done = start({{"email", email}});
  SignInPageDriver page(app);
  ASSERT_TRUE(page.wait_for_landing()) << "the window never left the loading page";
  EXPECT_NE(page.page().find("/suite/landing?email="), std::string::npos) << page.page();
  auto window = app.window("oauth-login");
  EXPECT_EQ(window->parent, "main");
  EXPECT_TRUE(app.window("main")->inert);
  EXPECT_NE(window->user_agent.find("Safari/605.1.15"), std::string::npos);
  EXPECT_EQ(window->init_script.find("__ZV_OAUTH_"), std::string::npos);

  // Stray, foreign and beacon requests: answered, and the wait goes on.
  EXPECT_EQ(page.request("GET", "/favicon.ico"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.request("GET", "/oauth-cancel", {}, std::string("evil.example")),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.request("GET", "/oauth-debug?msg=inject%20done&i=1"),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);

  // The completion page hands over what the landing page gave it.
  auto landing = fetch(page.page());
  const std::string message = run(landing.read_all()).value();
  const std::string answer = page.hand_over(message);
  EXPECT_EQ(answer.size(), 196u);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  EXPECT_EQ((*result)["email"], email);
  EXPECT_EQ((*result)["message"], "OAuth 로그인 성공");
  const std::string id = (*result)["account_id"];
  EXPECT_EQ(scalar("SELECT provider || '|' || auth_type || '|' || is_main || '|' || display_name FROM accounts WHERE id = '" + id + "'"),
            "quorvane|oauth2|1|Parleva User");
  EXPECT_EQ(scalar("SELECT service || '|' || (refresh_token IS NOT NULL) FROM oauth_tokens WHERE account_id = '" + id + "'"),
            "quorvane|1");
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'oauthIdp'"), "\"quorvane\"");
  // The listener is gone with the flow.
  EXPECT_TRUE(page.request("GET", "/oauth-cancel").starts_with("connect failed"));
}

TEST_F(WebSignIn, GmailSubAccountThroughTheScriptedSession) {
  main_account_allowing_subs();
  const std::string email = "someone@gmail.example";
  provision(email, {{"AppEmailServiceProvider", "Google"}});
  script_google_session();
  auto result = start({{"email", email}, {"provider", "  GMail "}, {"sub_add", true}}).get();
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  const std::string id = (*result)["account_id"];
  EXPECT_EQ(scalar("SELECT provider || '|' || is_main || '|' || display_name || '|' || avatar_url FROM accounts WHERE id = '" + id + "'"),
            "gmail|0|Gmail User|https://lh3.example/photo.jpg");
  EXPECT_EQ(scalar("SELECT service || '|' || (refresh_token IS NULL) || '|' || scope FROM oauth_tokens WHERE account_id = '" + id + "'"),
            "gmail_api|1|https://mail.google.com/ openid https://www.googleapis.com/auth/userinfo.email");
  EXPECT_EQ(g_fake->journal_for("/google/oauth2/v3/userinfo").size(), 1u);
}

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
    g_fake->reset();
    provision(c.request["email"]);
    g_fake->configure(c.settings);
    auto done = start(c.request);
    if (c.request.value("provider", "") != "gmail") {
      SignInPageDriver page(app);
      ASSERT_TRUE(page.wait_for_landing()) << c.name;
      auto landing = fetch(page.page());
      page.hand_over(run(landing.read_all()).value());
    }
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
  provision(email, {{"AppEnterpriseServerAddr", g_fake->other_origin() + "/"}});
  auto done = start({{"email", email}});
  SignInPageDriver page(app);
  ASSERT_TRUE(page.wait_for_landing());
  page.request("GET", "/oauth-cancel");
  EXPECT_FALSE(done.get());
  auto landing = g_fake->journal_for("/v1/auth/landing/brimlet");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].origin, "other");
  EXPECT_EQ(landing[0].body, R"({"email":"org@corp.test","scheme":"","type":null})");

  g_fake->clear_journal();
  provision(email, {{"AppEnterpriseServerAddr", g_fake->plain_origin()}});
  auto refused = start({{"email", email}}).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.auth.oauth_config_missing");
  EXPECT_EQ(refused.error().detail, "landing base not https");
  EXPECT_TRUE(g_fake->journal_for("/v1/auth/landing/brimlet").empty());
}

TEST_F(WebSignIn, SuiteMessageWithoutEmailIsCheckedAgainstTheSuiteUser) {
  const std::string email = "asked@corp.test";
  provision(email);
  g_fake->configure({{"landing_email_field", false}, {"landing_email", "someone-else@corp.test"}});
  auto done = start({{"email", email}});
  SignInPageDriver page(app);
  ASSERT_TRUE(page.wait_for_landing());
  auto landing = fetch(page.page());
  page.hand_over(run(landing.read_all()).value());
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error.account.account_email_mismatch");
  EXPECT_EQ(result.error().params->at("authenticated"), "someone-else@corp.test");
  EXPECT_GE(g_fake->journal_for("/suite/api/user").size(), 1u);
}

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
    EXPECT_TRUE(page.request("GET", "/oauth-cancel").starts_with("connect failed"));
  }
  {  // the page reports an address block
    auto done = start({{"email", email}});
    SignInPageDriver page(app);
    ASSERT_TRUE(page.wait_for_landing());
    page.request("GET", "/oauth-blocked?host=corp.example&via=title");
    auto result = done.get();
    ASSERT_FALSE(result);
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

TEST_F(WebSignIn, LandingAndSessionRefusals) {
  main_account_allowing_subs();
  const std::string email = "refused@gmail.example";
  provision(email);
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* key;
  } cases[] = {
      {"403 html", {.status = 403, .body = std::string("<html>403 Forbidden</html>")}, "error.auth.oauth_ip_blocked"},
      {"403 json", {.status = 403, .json = Json{{"code", 403}}}, "error.auth.oauth_config_missing"},
      {"code 500", {.status = 200, .json = Json{{"code", 500}}}, "error.auth.oauth_config_missing"},
      {"no data", {.status = 200, .json = Json{{"code", 200}}}, "error.auth.oauth_config_missing"},
  };
  for (auto& c : cases) {
    g_fake->clear_scripts();
    g_fake->script("/v1/auth/landing/gmail", {c.answer});
    auto result = start({{"email", email}, {"provider", "gmail"}, {"sub_add", true}}).get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.key) << c.name;
  }
  // Without a session on this platform the sign-in fails honestly.
  g_fake->clear_scripts();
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
  for (auto& r : refusals) {
    g_fake->clear_scripts();
    g_fake->script("/google/oauth2/v3/userinfo", {r.answer});
    result = start({{"email", email}, {"provider", "gmail"}, {"sub_add", true}}).get();
    ASSERT_FALSE(result) << r.key;
    EXPECT_EQ(result.error().message, r.key);
    EXPECT_EQ(result.error().detail, r.detail);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "1");
}

}  // namespace
}  // namespace brimlet::testing

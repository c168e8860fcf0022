#include "signin_in_process.h"

#include <cstdlib>

#include "account/credential.h"
#include "appconfig/storage.h"
#include "platform/http/client.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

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

}  // namespace

FakeZeph& fake() { return *g_fake; }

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

InProcessSignIn::InProcessSignIn() {
  g_fake->reset();
  pool = test::migrated_pool(dir.path());
  (void)app.create_window("main");
  state = std::make_shared<app::AppState>(app::AppState{pool, app});
  state->http = platform::http::ZephHttpClient::shared();
}

InProcessSignIn::~InProcessSignIn() { EXPECT_FALSE(app.window("main")->inert); }

std::string InProcessSignIn::scalar(const std::string& sql) {
  auto conn = run(pool->acquire());
  auto rows = db::query_texts(conn->get(), sql);
  if (!rows) return "error: " + rows.error().text();
  return rows->empty() ? "<none>" : rows->front();
}

void InProcessSignIn::provision(const std::string& email, Json extra) {
  Json entry = {{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", 1}};
  entry.update(extra);
  g_fake->set_appconfig(email, Json::array({entry}));
}

void InProcessSignIn::main_account_allowing_subs() {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn->get().exec("INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) "
                               "VALUES ('main-1', 'boss@corp.test', 'B', 'quorvane', 1, 't', 't')"));
  Json doc = {{"code", 200}, {"data", {{"appconfig", Json::array({{{"appconfig_id", 9}, {"AllowMultipleAccounts", "true"}}})}}}};
  auto saved = run(appconfig::storage::save_response(pool, "boss@corp.test", doc));
  ASSERT_TRUE(saved && *saved);
}

}  // namespace brimlet::testing

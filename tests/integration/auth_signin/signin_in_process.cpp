/*
 * Backs the sign-in fixture with one fake server per program and fresh state per test. The
 * environment callback derives the suite and Google addresses from the fake's origin. The
 * constructor resets that shared fake, migrates a database in the test's own directory and builds
 * the application state on it. Tests then provision what the backend answers, run a command and
 * read its effect back with scalar.
 */
#include "signin_in_process.h"

#include <cstdlib>

#include "account/credential.h"
#include "appconfig/storage.h"
#include "platform/http/client.h"
#include "support/fake_zeph_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The sign-ins reach the suite and Google through the fake too.
auto* const kProgram = static_cast<FakeZephProgram*>(::testing::AddGlobalTestEnvironment(
    new FakeZephProgram("web-signin-machine", [](const FakeZeph& fake) {
      ::setenv("BRIMLET_QUORVANE_OAUTH_URL", (fake.origin() + "/suite").c_str(), 1);
      ::setenv("BRIMLET_GOOGLE_USERINFO_URL", (fake.origin() + "/google").c_str(), 1);
    })));

}  // namespace

FakeZeph& fake() { return kProgram->fake(); }

platform::http::Response fetch(const std::string& url) {
  auto settings = platform::http::settings_from_environment(5000ms, 15000ms);
  // Redirects stay unfollowed so that a caller can read the Location header itself.
  settings.follow_redirects = false;
  auto transport = *platform::http::HttpTransport::create(settings);
  platform::http::Request request;
  request.url = url;
  auto sent = run(transport->send(std::move(request)));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().text);
  return std::move(*sent);
}

InProcessSignIn::InProcessSignIn() {
  fake().reset();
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
  // Keys in extra overwrite those of the base entry, the host and port included.
  entry.update(extra);
  fake().set_appconfig(email, Json::array({entry}));
}

void InProcessSignIn::main_account_allowing_subs() {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn->get().exec("INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) "
                               "VALUES ('main-1', 'boss@corp.test', 'B', 'quorvane', 1, 't', 't')"));
  // The policy goes straight into storage under the main account's address, so no sign-in of that
  // account is needed.
  Json doc = {{"code", 200}, {"data", {{"appconfig", Json::array({{{"appconfig_id", 9}, {"AllowMultipleAccounts", "true"}}})}}}};
  auto saved = run(appconfig::storage::save_response(pool, "boss@corp.test", doc));
  ASSERT_TRUE(saved && *saved);
}

}  // namespace brimlet::testing

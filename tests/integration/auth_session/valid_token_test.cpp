// Provider tokens of the token store renewed through the fake backend: many callers on a due token share one
// renewal, and a refused suite renewal removes the row and asks the user to sign in again.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <asio/use_future.hpp>

#include <future>
#include <set>

#include "auth/oauth2/token_store.h"
#include "auth/oauth2/valid_token.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
namespace o2 = auth::oauth2;

class SuiteToken : public SessionTest {
 protected:
  SuiteToken() {
    add_account("acc-q", "suite@example.com", true, "quorvane");
    const auto pair = fake().issue_tokens("suite@example.com");
    store_pair("acc-q", pair.access, pair.refresh);
    auto stored = run(o2::store_oauth_token(pool, "acc-q", "quorvane", "quorvane",
                                            o2::TokenSet{.access_token = "suite-old", .lifetime_seconds = 10}));
    EXPECT_TRUE(stored);
  }
  std::string stored_suite() {
    auto row = run(o2::get_oauth_token(pool, "acc-q", "quorvane"));
    if (!row) return "error";
    return *row ? (*row)->access_token : "<none>";
  }
};

TEST_F(SuiteToken, FiftyCallersOnADueTokenShareOneRenewal) {
  fake().configure({{"obtain_expires_format", "seconds"}, {"obtain_lifetime_s", 1800}});
  std::vector<std::future<auth::oauth2::Result<std::string>>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back(asio::co_spawn(rt::process_runtime().executor(),
                                   o2::get_valid_access_token(pool, std::nullopt, "acc-q", "quorvane"),
                                   asio::use_future));
  }
  std::set<std::string> tokens;
  for (auto& f : calls) {
    auto token = f.get();
    ASSERT_TRUE(token) << token.error().display();
    tokens.insert(*token);
  }
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(*tokens.begin(), "suite-old");
  EXPECT_EQ(*tokens.begin(), stored_suite());
  EXPECT_EQ(fake().journal_for("/graphql").size(), 1u) << "one renewal at the backend";
}

TEST_F(SuiteToken, RefusedRenewalDeletesTheRowAndAsksForASignIn) {
  fake().script_operation("obtainAccessToken",
                          {{.status = 200, .json = Json{{"errors", {{{"message", "x"}, {"extensions", {{"code", 402}}}}}}}}});
  EventLog events(app, {"oauth_reauth_required"});
  auto token = run(o2::get_valid_access_token(pool, app, "acc-q", "quorvane"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, error::ErrorCode::auth);
  EXPECT_EQ(token.error().message, "error.auth.token_expired");
  EXPECT_EQ(stored_suite(), "<none>");
  EXPECT_EQ(events.count("oauth_reauth_required", "acc-q"), 1);

  // Until the user signs in again every caller hears that the row is gone, and the backend is not asked.
  fake().clear_journal();
  auto again = run(o2::get_valid_access_token(pool, app, "acc-q", "quorvane"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "error.auth.token_row_missing");
  EXPECT_TRUE(fake().journal().empty());
}

TEST_F(SuiteToken, AnswerWithoutATokenKeepsTheRowForTheNextCaller) {
  fake().script_operation("obtainAccessToken",
                          {{.status = 200, .json = Json{{"data", {{"obtainAccessToken", {{"ok", true}}}}}}}});
  auto token = run(o2::get_valid_access_token(pool, app, "acc-q", "quorvane"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, error::ErrorCode::network) << token.error().display();
  EXPECT_EQ(stored_suite(), "suite-old");
  auto next = run(o2::get_valid_access_token(pool, app, "acc-q", "quorvane"));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_NE(*next, "suite-old") << "the next caller renews again";
}

}  // namespace
}  // namespace brimlet::testing

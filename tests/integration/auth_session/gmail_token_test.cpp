// Provider tokens through the backend against the fake: the lifetime rules on injected wall time, the tiers (one
// attempt; rotation or re-registration; one retry), the grace of user-lookup failures in the "obtain" lane, and
// refusals that skip the rotation.
#include <gtest/gtest.h>

#include "auth/rework/gmail_token.h"
#include "auth/rework/refresh.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace gt = auth::rework::gmail_token;

// The result is the number of seconds left at `now`, raised to at least 60 and cut to at most
// 3600. A value that is past, missing or unreadable gives 3600 as well. `now` is
// 2030-03-17T17:46:40Z, so 17:48:20Z is 100 s ahead, while 19:33:20+09:00 is 10:33:20Z, already
// past, and gives 3600.
TEST(ExpiresAt, LifetimeFromEveryForm) {
  const std::int64_t now = 1'900'000'000;
  struct Case {
    const char* name;
    Json value;
    std::uint64_t want;
  };
  // The milliseconds row holds 1'900'000'600'000 and must still give 600, so the unit is told from
  // the size of the number. The last two rows are the ends of the integer range: the largest
  // unsigned value does not fit a signed 64-bit integer, and subtracting `now` from the smallest
  // signed one would overflow.
  const std::vector<Case> cases = {
      {"60 s ahead", now + 60, 60},
      {"10 s ahead", now + 10, 60},
      {"two hours ahead", now + 7200, 3600},
      {"past", now - 5, 3600},
      {"missing", nullptr, 3600},
      {"milliseconds", Json(static_cast<std::int64_t>(now + 600) * 1000), 600},
      {"decimal text", std::to_string(now + 120), 120},
      {"RFC 3339 with offset", "2030-03-17T19:33:20+09:00", 3600},
      {"RFC 3339 close", "2030-03-17T17:48:20Z", 100},
      {"soon", "soon", 3600},
      {"fraction", 1.5, 3600},
      {"huge", Json(std::numeric_limits<std::uint64_t>::max()), 3600},
      {"minimum", Json(std::numeric_limits<std::int64_t>::min()), 3600},
  };
  for (const auto& c : cases) {
    // A null JSON value is passed as a null pointer, so the "missing" row tests an absent field
    // and not a field holding null.
    EXPECT_EQ(gt::parse_expires_at(c.value.is_null() ? nullptr : &c.value, now), c.want) << c.name;
  }
}

// The account starts without a backend pair; a test that wants the first attempt to carry one
// calls `store_pair` itself.
class ProviderToken : public SessionTest {
 protected:
  ProviderToken() { add_account("acc-1", "alice@example.com"); }
  gt::Result renew() { return run(gt::refresh_access_token_with_client(pool, client(), "acc-1", std::nullopt)); }
  // The key version is part of the path and is read from the fake at the moment of the call.
  std::size_t registrations() const { return fake().journal_for("/v1/auth/register/" + fake().key_version()).size(); }
};

TEST_F(ProviderToken, TierZeroSucceedsWithTheDigestAndLifetime) {
  const auto pair = fake().issue_tokens("alice@example.com");
  store_pair("acc-1", pair.access, pair.refresh);
  // Settings hold JSON text, so the digest is stored with its quotes and must reach the backend
  // without them.
  exec("INSERT INTO settings (scope, key, value, dirty, deleted) VALUES ('account:acc-1', 'connection_digest', "
       "'\"cd-1\"', 0, 0)");
  fake().configure({{"obtain_expires_format", "seconds"}, {"obtain_lifetime_s", 1800}});
  auto token = renew();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_FALSE(token->first.empty());
  // The clock is not fixed in this test, so a few seconds may pass between the fake's stamp and
  // the computed lifetime.
  EXPECT_NEAR(static_cast<double>(token->second), 1800.0, 5.0);
  auto calls = fake().journal_for("/graphql");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].variables["connectionDigest"], "cd-1");
  EXPECT_EQ(calls[0].variables["email"], "alice@example.com");
  // The raw body is searched because a parsed object no longer shows member order: `email` has to
  // stand before `connectionDigest`.
  EXPECT_NE(calls[0].body.find(R"("variables":{"email":"alice@example.com","connectionDigest":"cd-1"})"),
            std::string::npos)
      << calls[0].body;
}

// No pair is stored, so a successful result proves that the registration stored one and that the
// token was then obtained with it.
TEST_F(ProviderToken, MissingPairRegistersAndRetries) {
  exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
       "('cfg', 'alice@example.com', 5, 1, '{\"appconfig_id\": 5}', 't')");
  auto token = renew();
  ASSERT_TRUE(token) << token.error().message << " " << token.error().detail.value_or("");
  EXPECT_EQ(registrations(), 1u);
  EXPECT_NE(stored_access("acc-1"), "<none>");
}

TEST_F(ProviderToken, RejectedSkipsTheRotationAndUnclassifiedRepeatsAreTemporary) {
  const auto pair = fake().issue_tokens("alice@example.com");
  store_pair("acc-1", pair.access, pair.refresh);
  // The refusal comes with HTTP status 200; the code 402 inside the errors is what leads to the
  // reauthentication key.
  fake().script_operation("obtainAccessToken",
                          {{.status = 200, .json = Json{{"errors", {{{"message", "x"}, {"extensions", {{"code", 402}}}}}}}}});
  auto rejected = renew();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "error.gmail.reauth_required");
  EXPECT_EQ(mutations("RefreshReworkToken"), 0u);

  fake().clear_scripts();
  // Two answers are needed: one for the first attempt and one for the retry after the rotation.
  // The single renewal counted below belongs to this half, since the count was still 0 before it.
  fake().script_operation("obtainAccessToken",
                          {{.status = 401, .json = Json{{"errors", {{{"message", "who knows"}}}}}, .times = 2}});
  auto unclassified = renew();
  ASSERT_FALSE(unclassified);
  EXPECT_EQ(unclassified.error().code, error::ErrorCode::network);
  EXPECT_EQ(unclassified.error().message, "error.platform.server.internal");
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
}

TEST_F(ProviderToken, UserLookupFailuresAreGracedInTheirOwnLane) {
  const auto pair = fake().issue_tokens("alice@example.com");
  store_pair("acc-1", pair.access, pair.refresh);
  fake().script_operation("obtainAccessToken", {{.status = 200,
                                                 .json = Json{{"errors", {{{"message", "refresh token has expired"}}}}},
                                                 .times = 0}});
  const std::int64_t t0 = 1'900'000'000;
  // The third failure, at 599 s, is still graced although the count has reached 3/3. Only the next
  // one, 600 s after the first, exhausts the grace, so both the number of failures and the time
  // they span matter.
  const std::vector<std::pair<std::int64_t, std::string>> steps = {
      {t0, "obtainAccessToken user lookup grace 1/3"},
      {t0 + 300, "obtainAccessToken user lookup grace 2/3"},
      {t0 + 599, "obtainAccessToken user lookup grace 3/3"},
  };
  for (const auto& [at, detail] : steps) {
    set_wall(at);
    auto outcome = renew();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "error.platform.server.internal");
    EXPECT_EQ(outcome.error().detail, std::optional<std::string>(detail));
  }
  set_wall(t0 + 600);
  auto exhausted = renew();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "error.platform.auth.expired");
  EXPECT_EQ(exhausted.error().detail, std::optional<std::string>("obtainAccessToken user lookup grace exhausted"));
  EXPECT_NE(stored_access("acc-1"), "<none>");  // the backend pair itself is never deleted here
}

}  // namespace
}  // namespace brimlet::testing

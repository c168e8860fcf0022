// The backend pair against the fake backend: single-flight renewal, definite expiry, the grace of failed user
// lookups, compare-and-set against a concurrent writer, early rotation on injected wall time, and the 401
// callback of the backend client.
#include <gtest/gtest.h>

#include "auth/oauth2/jwt_claims.h"
#include "auth/rework/events.h"
#include "auth/rework/refresh.h"
#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "integration/auth_session/session_env.h"
#include "rt/task.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using auth::rework::refresh::refresh_rework_token;
using error::ErrorCode;
namespace tp = auth::rework::token_provider;

const std::vector<std::string> kEvents = {"auth:rework_restored", "auth:rework_expired"};

// Each test starts with a valid pair stored for acc-1, and `pair` keeps its plain values, so a
// test can tell whether the stored tokens were replaced, kept or deleted.
class Refresh : public SessionTest {
 protected:
  Refresh() {
    add_account("acc-1", "alice@example.com");
    pair = fake().issue_tokens("alice@example.com");
    store_pair("acc-1", pair.access, pair.refresh);
  }
  // Without a handle the renewal has no application to send events to, so tests that count events
  // pass `app`.
  auth::rework::refresh::RefreshOutcome refresh_now(std::optional<platform::AppHandle> with = std::nullopt) {
    return run(refresh_rework_token(pool, with, client(), "acc-1"));
  }
  FakeTokens pair;
};

TEST_F(Refresh, ConcurrentCallersShareOneMutationAndEachHandleHearsRestored) {
  EventLog events(app, kEvents);
  // The delay holds the first mutation open long enough for the second caller to arrive and join
  // it.
  fake().script_operation("RefreshReworkToken", {{.delay = 400ms}});
  auto first = rt::spawn(rt::process_runtime().executor(), refresh_rework_token(pool, app, client(), "acc-1"));
  auto second = rt::spawn(rt::process_runtime().executor(), refresh_rework_token(pool, app, client(), "acc-1"));
  auto a = rt::testing::run_on(rt::process_runtime().executor(), first.join());
  auto b = rt::testing::run_on(rt::process_runtime().executor(), second.join());
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message : "dropped");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
  // Both callers passed the same `app`, so the log hears the event once for each of them: two
  // events for one mutation.
  EXPECT_EQ(events.count("auth:rework_restored", "acc-1"), 2);
  EXPECT_NE(stored_access("acc-1"), pair.access);
  EXPECT_NE(stored_refresh("acc-1"), pair.refresh);
  // The finished renewal must have left the gate, or a later caller would join work that is
  // already over.
  EXPECT_EQ(auth::rework::refresh::renewals_in_flight(), 0u);
}

TEST_F(Refresh, DeadRefreshTokenDeletesThePairAndTellsTheWebUi) {
  EventLog events(app, kEvents);
  fake().kill_refresh(pair.refresh);
  auto outcome = refresh_now(app);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::auth);
  EXPECT_EQ(outcome.error().message, "error.platform.auth.expired");
  EXPECT_TRUE(outcome.error().detail->ends_with(": permanent refresh error")) << *outcome.error().detail;
  EXPECT_EQ(stored_access("acc-1"), "<none>");
  EXPECT_EQ(events.count("auth:rework_expired", "acc-1"), 1);
  EXPECT_EQ(events.count("auth:rework_restored", "acc-1"), 0);

  // The second call finds no pair at all, so it fails with a different key than the expiry did,
  // and the missing credential is also reported as absent rather than as an error.
  auto again = refresh_now(app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "error.rework.token_not_found");
  auto present = run(tp::has_rework_credential(pool, "acc-1"));
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
}

// Failures at 0, 300 and 599 s are temporary and keep the pair. The one at 600 s is definite and
// deletes it, unlike the provider-token lane, where the pair survives the end of the grace.
TEST_F(Refresh, UserLookupFailuresAreGracedUntilThreeSpanningTenMinutes) {
  // The message reads like an expired token but is handled as a failed user lookup. The answer
  // repeats without limit, as four renewals in a row need it.
  fake().script_operation("RefreshReworkToken",
                          {{.status = 200,
                            .json = nlohmann::json{{"errors", {{{"message", "Refresh token has expired"}}}}},
                            .times = 0}});
  const std::int64_t t0 = 1'900'000'000;
  for (std::int64_t at : {t0, t0 + 300, t0 + 599}) {
    set_wall(at);
    auto outcome = refresh_now();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::network) << at - t0;
    EXPECT_EQ(outcome.error().message, "error.platform.server.internal");
    EXPECT_EQ(stored_access("acc-1"), pair.access);
  }
  set_wall(t0 + 600);
  auto outcome = refresh_now();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "error.platform.auth.expired");
  EXPECT_EQ(stored_access("acc-1"), "<none>");
}

// Each of these failures must leave both tokens as they were, since none of them proves that the
// refresh token is dead. The key tells them apart: server trouble, an unreadable body, or a body
// without a token.
TEST_F(Refresh, AnswersThatChangeNothing) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"500 after retries", {.status = 500, .times = 0}, "error.platform.server.internal"},
      {"not JSON", {.status = 200, .body = std::string("<html>"), .times = 1}, "error.rework.refresh_parse"},
      {"no token", {.status = 200, .json = nlohmann::json{{"data", {{"refreshToken", nullptr}}}}},
       "error.rework.refresh_no_token"},
      {"e3q8", {.status = 401, .json = nlohmann::json{{"errors", {{{"message", "Signature has expired"},
                                                                  {"extensions", {{"code", "e3q8"}}}}}}}},
       "error.platform.server.internal"},
  };
  for (const auto& c : cases) {
    // The 500 answer repeats without limit, so it has to be cleared or it would also serve the
    // later cases.
    fake().clear_scripts();
    fake().script_operation("RefreshReworkToken", {c.answer});
    auto outcome = refresh_now();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.key) << c.name;
    EXPECT_EQ(stored_access("acc-1"), pair.access) << c.name;
    EXPECT_EQ(stored_refresh("acc-1"), pair.refresh) << c.name;
  }
}

TEST_F(Refresh, ARenewalNeverOverwritesAPairStoredMeanwhile) {
  fake().script_operation("RefreshReworkToken", {{.delay = 700ms}});
  auto task = rt::spawn(rt::process_runtime().executor(), refresh_rework_token(pool, std::nullopt, client(), "acc-1"));
  // The new pair may only be stored once the request has reached the fake. By then the renewal has
  // read the old pair, and its answer, held back for 700 ms, arrives after the write.
  ASSERT_TRUE(rt::testing::eventually([&] { return !fake().journal_for("/graphql").empty(); }));
  store_pair("acc-1", "newer-access", "newer-refresh");
  auto outcome = rt::testing::run_on(rt::process_runtime().executor(), task.join());
  // Losing to another writer counts as success, because the account does hold a usable pair; only
  // the renewal's own result is dropped.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(stored_access("acc-1"), "newer-access");
  EXPECT_EQ(stored_refresh("acc-1"), "newer-refresh");
}

TEST_F(Refresh, DroppedCallerDoesNotStopTheRenewal) {
  fake().script_operation("RefreshReworkToken", {{.delay = 500ms}});
  {
    auto task = rt::spawn(rt::process_runtime().executor(), refresh_rework_token(pool, std::nullopt, client(), "acc-1"));
    // The caller is dropped only after the request is on its way; an earlier abort might cancel
    // the task before any renewal had begun.
    ASSERT_TRUE(rt::testing::eventually([&] { return !fake().journal_for("/graphql").empty(); }));
    task.abort();
  }
  // Nobody is left to join, so the stored token is polled. The wait for an empty gate keeps the
  // renewal from running on into the next test.
  ASSERT_TRUE(rt::testing::eventually([&] { return stored_access("acc-1") != pair.access; }));
  ASSERT_TRUE(rt::testing::eventually([] { return auth::rework::refresh::renewals_in_flight() == 0; }));
}

TEST_F(Refresh, EarlyRotationFollowsTheTokensOwnLifetime) {
  const auto short_pair = fake().issue_tokens("alice@example.com", 40s);
  store_pair("acc-1", short_pair.access, short_pair.refresh);
  const auto claims = auth::oauth2::jwt_time_claims(short_pair.access);
  ASSERT_TRUE(claims && claims->iat);
  ASSERT_EQ(claims->exp - *claims->iat, 40);

  // With a lifetime of 40 s, the token is kept at 21 s left and rotated at 20 s left, which is
  // half its lifetime. The two checks stand one second apart to pin the boundary.
  set_wall(claims->exp - 21);
  auto kept = run(tp::get_rework_access_token(pool, "acc-1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, short_pair.access);
  EXPECT_EQ(mutations("RefreshReworkToken"), 0u);

  set_wall(claims->exp - 20);
  auto rotated = run(tp::get_rework_access_token(pool, "acc-1"));
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, short_pair.access);
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
}

// Reading the token does not fail because the rotation did: the caller gets the stored token even
// though it is past its expiry, and the backend has the last word on it.
TEST_F(Refresh, FailedRotationHandsBackTheStoredToken) {
  set_wall(4'000'000'000);  // long after expiry
  fake().script_operation("RefreshReworkToken", {{.status = 503, .times = 0}});
  auto token = run(tp::get_rework_access_token(pool, "acc-1"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, pair.access);
}

TEST_F(Refresh, CallbackReusesANewerTokenAndRefusesAnUnchangedOne) {
  auto callback = auth::rework::refresh_fn::make_rework_refresh_fn(pool, std::nullopt, client(), "acc-1");
  // The second argument is the token the caller was refused with. It differs from the stored one,
  // so somebody has renewed already and the stored token is returned without a mutation.
  auto reused = run(callback("acc-1", "some-older-token"));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, pair.access);
  EXPECT_EQ(mutations("RefreshReworkToken"), 0u);

  // Here the refused token is the stored one, so only a real renewal can help.
  auto renewed = run(callback("acc-1", pair.access));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, pair.access);
  EXPECT_EQ(*renewed, stored_access("acc-1"));

  const std::string current = stored_access("acc-1");
  // The renewal succeeds but brings back the very token that was refused. Returning it would
  // repeat the same 401, so the callback reports an authentication failure.
  fake().script_operation("RefreshReworkToken",
                          {{.status = 200, .json = nlohmann::json{{"data", {{"refreshToken", {{"token", current}}}}}}}});
  auto once = auth::rework::refresh_fn::make_rework_refresh_fn_once(pool, std::nullopt, client(), "acc-1");
  auto unchanged = run(once("acc-1", current));
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().code, ErrorCode::auth);
  EXPECT_EQ(unchanged.error().message, "error.platform.auth.refresh_failed");
}

TEST_F(Refresh, AuthedCallsRenewOnceForABurstOf401) {
  fake().expire_access(pair.access);
  std::vector<rt::TaskHandle<platform::http::HttpResult>> calls;
  // All ten calls are started before the first is awaited, so their 401 answers fall close
  // together. A call that asks during the renewal shares it, and one that asks later finds a newer
  // stored token and reuses it.
  for (int i = 0; i < 10; ++i) {
    calls.push_back(rt::spawn(rt::process_runtime().executor(),
                              client()->get_authed_with_refresh(
                                  fake().api_base() + "/authed/x", "acc-1", pair.access, {},
                                  auth::rework::refresh_fn::make_rework_refresh_fn(pool, std::nullopt, client(),
                                                                                   "acc-1"))));
  }
  for (auto& call : calls) {
    auto got = rt::testing::run_on(rt::process_runtime().executor(), call.join());
    ASSERT_TRUE(got && *got) << (got && !*got ? got->error().message : "dropped");
    EXPECT_EQ((*got)->status(), 200);
  }
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
}

}  // namespace
}  // namespace brimlet::testing

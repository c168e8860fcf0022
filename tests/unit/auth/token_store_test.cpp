// The OAuth token store and its renewal rules on a real database: upsert semantics, unreadable rows, the due rule
// as a table on injected wall time, single-flight renewal under the account lock, the refusal branches and the
// forced expiry after a provider 401. The backend renewal is an in-process stand-in here; the real one is
// exercised against the fake backend in the integration suite.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <limits>

#include "account/credential.h"
#include "auth/oauth2/refresh_locks.h"
#include "auth/oauth2/token_store.h"
#include "auth/oauth2/valid_token.h"
#include "auth/rework/wall_clock.h"
#include "config/rfc3339.h"
#include "platform/app_handle.h"
#include "unit/db/db_test_support.h"

namespace brimlet::auth::oauth2 {
namespace {

using namespace std::chrono_literals;
using test::run;

Instant at(std::string_view text) { return *config::rfc3339::parse(text); }

class TokenStore : public ::testing::Test {
 protected:
  TokenStore() {
    account::credential::testing::reset_key_for_tests(std::string("token-store-machine"));
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, "
                     "created_at, updated_at) VALUES ('a1', 'suite@corp.test', 'S', 'quorvane', 'oauth2', 1, 1, 't', 't')");
    set_now("2030-01-01T00:00:00Z");
  }
  ~TokenStore() override { rework::testing::set_wall_clock(nullptr); }

  void set_now(std::string_view text) {
    const auto now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(at(text));
    rework::testing::set_wall_clock([now] { return now; });
  }
  void store(const std::string& service, std::string access, std::int64_t lifetime,
             std::optional<std::string> refresh = std::nullopt) {
    auto done = run(store_oauth_token(pool, "a1", service, "quorvane",
                                      TokenSet{.access_token = std::move(access), .refresh_token = std::move(refresh),
                                               .token_type = "Bearer", .scope = "mail", .lifetime_seconds = lifetime}));
    ASSERT_TRUE(done) << done.error().display();
  }
  std::string column(const std::string& name, const std::string& service = "quorvane") {
    return test::scalar(pool, "SELECT " + name + " FROM oauth_tokens WHERE account_id = 'a1' AND service = '" +
                                  service + "'");
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(TokenStore, UpsertKeepsIdentityAndReplacesEveryTokenField) {
  store("quorvane", "first", 3600, "refresh-1");
  const auto id = column("id");
  const auto created = column("created_at");
  EXPECT_NE(column("access_token"), "first") << "stored in the clear";
  set_now("2030-01-01T00:10:00Z");
  store("quorvane", "second", 0);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM oauth_tokens"), "1");
  EXPECT_EQ(column("id"), id);
  EXPECT_EQ(column("created_at"), created);
  EXPECT_EQ(column("refresh_token IS NULL"), "1") << "writing no refresh token clears the stored one";
  auto read = run(get_oauth_token(pool, "a1", "quorvane"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->access_token, "second");
  EXPECT_EQ((*read)->expires_at, at("2030-01-01T00:10:00Z")) << "lifetime 0 expires at the write time";
  EXPECT_EQ((*read)->updated_at, at("2030-01-01T00:10:00Z"));
}

TEST_F(TokenStore, LifetimesSaturateAndNegativeOnesLieInThePast) {
  struct Case {
    std::int64_t lifetime;
    const char* want;
  };
  const std::vector<Case> cases = {
      {-60, "2029-12-31T23:59:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "2200-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    store("quorvane", "t", c.lifetime);
    auto read = run(get_oauth_token(pool, "a1", "quorvane"));
    ASSERT_TRUE(read && *read) << c.lifetime;
    EXPECT_EQ((*read)->expires_at, at(c.want)) << c.lifetime;
  }
}

TEST_F(TokenStore, UnreadableRowsFailAsTheyShould) {
  store("quorvane", "t", 3600);
  test::exec(pool, "UPDATE oauth_tokens SET updated_at = 'garbage'");
  auto read = run(get_oauth_token(pool, "a1", "quorvane"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->updated_at, Instant{}) << "garbage reads as the epoch";

  test::exec(pool, "UPDATE oauth_tokens SET expires_at = ''");
  read = run(get_oauth_token(pool, "a1", "quorvane"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "error.auth.token_parse_failed");

  test::exec(pool, "UPDATE oauth_tokens SET expires_at = '2030-01-01T00:00:00Z', access_token = 'not-cipher'");
  read = run(get_oauth_token(pool, "a1", "quorvane"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, error::ErrorCode::auth);
  EXPECT_EQ(read.error().message, "error.account.credential_decrypt_failed");

  auto none = run(get_oauth_token(pool, "a1", "gmail_api"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TokenStore, RevokeRemovesEveryRowAndTheLock) {
  store("quorvane", "t", 3600);
  store("rework", "jwt", 3600);
  (void)get_refresh_lock("a1");
  ASSERT_TRUE(run(revoke_oauth_token(pool, "a1")));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM oauth_tokens"), "0");
  EXPECT_FALSE(has_refresh_lock("a1"));
  (void)get_refresh_lock("a1");
  ASSERT_TRUE(run(revoke_oauth_token(pool, "a1"))) << "no rows is no failure";
  EXPECT_FALSE(has_refresh_lock("a1"));
}

TEST(TokenRowMissing, DetailIsLabelAndService) {
  auto e = token_row_missing_error("me@corp.test", "gmail_api");
  EXPECT_EQ(e.code, error::ErrorCode::auth);
  EXPECT_EQ(e.message, "error.auth.token_row_missing");
  EXPECT_EQ(e.detail, "me@corp.test gmail_api");
}

TEST(NeedsRefresh, MarginsPerService) {
  const Instant now = at("2030-01-01T00:00:00Z");
  struct Case {
    const char* name;
    const char* service;
    std::chrono::seconds expires_in;
    std::chrono::seconds written_ago;
    bool due;
  };
  const std::vector<Case> cases = {
      {"gmail, 200 s left, written 2 min ago", "gmail_api", 200s, 120s, true},
      {"gmail, 200 s left, written 30 s ago", "gmail_api", 200s, 30s, false},
      {"gmail, 25 s left, written just now", "gmail_api", 25s, 0s, true},
      {"gmail, 301 s left", "gmail_api", 301s, 3600s, false},
      {"gmail, 300 s left, quiet exactly over", "gmail_api", 300s, 60s, true},
      {"suite, 200 s left", "quorvane", 200s, 3600s, false},
      {"suite, exactly 30 s left", "quorvane", 30s, 3600s, true},
      {"suite, 31 s left", "quorvane", 31s, 3600s, false},
      {"suite, expired", "quorvane", -10s, 3600s, true},
  };
  for (const auto& c : cases) {
    StoredOAuthToken token;
    token.expires_at = now + c.expires_in;
    token.updated_at = now - c.written_ago;
    EXPECT_EQ(needs_refresh(c.service, token, now), c.due) << c.name;
  }
}

// A renewal stand-in: counts its calls, holds each for a while so that callers overlap, and answers from a script.
struct ScriptedRenewer {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::optional<error::IpcError> failure;
  Renewer renewer() const {
    return [calls = calls, failure = failure](db::pool::PoolHandle, std::string, std::optional<platform::AppHandle>)
               -> asio::awaitable<Result<std::pair<std::string, std::int64_t>>> {
      const int n = ++*calls;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (failure) co_return std::unexpected(*failure);
      co_return std::pair<std::string, std::int64_t>{"renewed-" + std::to_string(n), 1800};
    };
  }
};

TEST_F(TokenStore, ConcurrentCallersShareOneRenewal) {
  store("quorvane", "old", 10, "refresh-x");
  ScriptedRenewer renewer;
  asio::io_context ctx;
  std::vector<std::string> got;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(ctx, get_valid_access_token(pool, std::nullopt, "a1", "quorvane", renewer.renewer()),
                   [&](std::exception_ptr e, Result<std::string> r) {
                     ASSERT_FALSE(e);
                     ASSERT_TRUE(r) << r.error().display();
                     got.push_back(*r);
                   });
  }
  ctx.run();
  EXPECT_EQ(*renewer.calls, 1);
  ASSERT_EQ(got.size(), 50u);
  for (const auto& token : got) EXPECT_EQ(token, "renewed-1");
  EXPECT_EQ(column("refresh_token IS NULL"), "1");
  EXPECT_EQ(column("token_type"), "Bearer");
  EXPECT_EQ(column("scope"), "mail") << "the scope survives a renewal";
}

TEST_F(TokenStore, TokenNotDueIsReturnedWithoutRenewal) {
  store("quorvane", "fresh", 200);
  ScriptedRenewer renewer;
  auto token = run(get_valid_access_token(pool, std::nullopt, "a1", "quorvane", renewer.renewer()));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "fresh");
  EXPECT_EQ(*renewer.calls, 0);
}

TEST_F(TokenStore, RefusalsAndTransientFailures) {
  struct Case {
    const char* name;
    const char* service;
    bool with_app;
    error::IpcError failure;
    const char* want_message;
    bool row_kept;
    int events;
  };
  const std::vector<Case> cases = {
      {"suite refused, with app", "quorvane", true, error::IpcError::auth("error.rework.refresh_rejected"),
       "error.auth.token_expired", false, 1},
      {"suite refused, no app", "quorvane", false, error::IpcError::auth("error.rework.refresh_rejected"),
       "error.auth.token_expired", false, 0},
      {"gmail refused, with app", "gmail_api", true, error::IpcError::auth("error.rework.refresh_rejected"),
       "error.auth.token_expired", false, 1},
      {"gmail refused, no app", "gmail_api", false, error::IpcError::auth("error.rework.refresh_rejected"),
       "error.auth.token_expired", true, 0},
      {"transient", "quorvane", true, error::IpcError::network_with_detail("error.platform.network.timeout", "t"),
       "error.platform.network.timeout", true, 0},
      {"other code", "quorvane", true, error::IpcError::internal("error.internal.unknown"), "error.internal.unknown",
       true, 0},
  };
  for (const auto& c : cases) {
    store(c.service, "old", 10);
    auto app = platform::AppHandle::create();
    auto heard = std::make_shared<std::vector<std::string>>();
    app.listen("oauth_reauth_required", [heard](const nlohmann::json& p) { heard->push_back(p.get<std::string>()); });
    ScriptedRenewer renewer{.failure = c.failure};
    std::optional<platform::AppHandle> handle;
    if (c.with_app) handle = app;
    auto token = run(get_valid_access_token(pool, handle, "a1", c.service, renewer.renewer()));
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message, c.want_message) << c.name;
    if (std::string(c.want_message) == "error.auth.token_expired" && c.with_app) {
      EXPECT_EQ(token.error().detail, "[AUTH] error.rework.refresh_rejected") << c.name;
    }
    EXPECT_EQ(column("COUNT(*)", c.service) == "1", c.row_kept) << c.name;
    EXPECT_EQ(static_cast<int>(heard->size()), c.events) << c.name;
    if (!heard->empty()) {
      EXPECT_EQ(heard->front(), "a1");
    }
    test::exec(pool, "DELETE FROM oauth_tokens");
  }
  auto missing = run(get_valid_access_token(pool, std::nullopt, "a1", "quorvane", ScriptedRenewer{}.renewer()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error.auth.token_row_missing");
  EXPECT_EQ(missing.error().detail, "suite@corp.test quorvane");
}

TEST_F(TokenStore, UnrenewableServiceKeepsItsRow) {
  store("other", "old", 10);
  ScriptedRenewer renewer;
  auto token = run(get_valid_access_token(pool, std::nullopt, "a1", "other", renewer.renewer()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "error.auth.token_expired");
  EXPECT_FALSE(token.error().detail);
  EXPECT_EQ(*renewer.calls, 0);
  EXPECT_EQ(column("COUNT(*)", "other"), "1");
}

// `since`: the refusal of a pass that started with `token` (force_expire_unless_renewed_since): one that another task
// renewed meanwhile leaves the new token standing; otherwise it expires as a refusal of an unknown token would.
TEST_F(TokenStore, ForcedExpiryOnlyForTheTokenStillStored) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::chrono::seconds written_ago;
    bool expires;
    bool since = false;
  };
  const std::vector<Case> cases = {
      {"refused token is the stored one", "tok", 0s, true},
      {"stored token already replaced", "other", 300s, false},
      {"no token, written 10 s ago", std::nullopt, 10s, false},
      {"no token, written 2 min ago", std::nullopt, 120s, true},
      {"pass started with the stored token", "tok", 120s, true, true},
      {"pass started before another task renewed it", "older", 120s, false, true},
      {"pass started with a token stored 10 s ago", "tok", 10s, false, true},
      {"pass start unknown", std::nullopt, 120s, true, true},
  };
  for (const auto& c : cases) {
    set_now("2030-01-01T00:00:00Z");
    store("quorvane", "tok", 3600);
    set_now(config::rfc3339::format_utc(at("2030-01-01T00:00:00Z") + c.written_ago));
    const auto before = column("expires_at");
    auto done = c.since ? run(force_expire_unless_renewed_since(pool, "a1", "quorvane", c.token))
                        : run(force_expire_token_if_stale(pool, "a1", "quorvane", c.token));
    ASSERT_TRUE(done) << c.name;
    const auto after = column("expires_at");
    if (c.expires) {
      auto when = config::rfc3339::parse(after);
      ASSERT_TRUE(when) << after;
      EXPECT_EQ(*when, at(config::rfc3339::format_utc(at("2030-01-01T00:00:00Z") + c.written_ago)) - 3600s) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
  }
  test::exec(pool, "DELETE FROM oauth_tokens");
  EXPECT_TRUE(run(force_expire_token_if_stale(pool, "a1", "quorvane", std::nullopt))) << "no row, no failure";
}

}  // namespace
}  // namespace brimlet::auth::oauth2

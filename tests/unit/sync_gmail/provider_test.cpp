// The Gmail sync provider's clients and its one renewal: the token binding, the shared counters, a stopped
// account, and the token store's failures as synchronisation errors.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>

#include "sync/gmail_provider/provider.h"
#include "sync/locks.h"
#include "unit/gmail/sim_clock.h"

namespace brimlet::sync::gmail_provider {
namespace {

using error::ErrorCode;
using error::IpcError;
using platform::http::Request;
using platform::http::Response;
using provider::SyncErrorKind;

// Fixture with no network and no store. Requests end in the `send` lambda and tokens come from
// `valid_token`. Both lambdas write to the fixture's members, so a provider made here must not
// outlive the test.
class Provider : public ::testing::Test {
 protected:
  Provider() {
    auto connection = std::make_shared<gmail::GmailConnection>();
    connection->base = "https://gmail.test/gmail/v1/users/me";
    connection->clock = &clock;
    connection->send = [this](Request request) -> asio::awaitable<
                                                   std::expected<Response, platform::http::TransportError>> {
      // The last header is recorded as the bearer, so the expected lists below hold only while the
      // client puts Authorization last.
      bearers.push_back(request.headers.back().value);
      // An empty script means 200, so a test lists statuses only up to the last one that matters
      // to it.
      const int status = statuses.empty() ? 200 : statuses.front();
      if (!statuses.empty()) statuses.pop_front();
      co_return Response::canned(status, {}, R"({"emailAddress":"a@b","historyId":"5"})");
    };
    tokens.connection = connection;
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      // Queued answers go first and leave `issued` alone, so numbered tokens stay consecutive
      // across the calls that do reach the counter.
      if (!token_answers.empty()) {
        auto next = token_answers.front();
        token_answers.pop_front();
        co_return next;
      }
      co_return "token-" + std::to_string(++issued);
    };
    // Expiring only notes which token was refused. The replacement comes from the next
    // `valid_token` call.
    tokens.force_expire = [this](std::string, std::string refused) -> asio::awaitable<auth::oauth2::Result<void>> {
      expired.push_back(refused);
      co_return auth::oauth2::Result<void>{};
    };
  }

  // The null pool means nothing run through this provider may need the mail store.
  GmailApiSyncProvider make() { return GmailApiSyncProvider(nullptr, std::nullopt, tokens); }

  // A pass that reads the profile, its failure as the sync error of the Gmail error.
  std::expected<void, provider::SyncError> pass(GmailApiSyncProvider& p, const std::string& account) {
    // The operation captures nothing and takes its client by value, so it can be run a second time
    // with a client built on a new token.
    GmailApiSyncProvider::Operation op = [](gmail::GmailClient c) -> asio::awaitable<std::expected<void, provider::SyncError>> {
      auto got = co_await c.get_profile();
      if (!got) co_return std::unexpected(got.error().to_sync_error());
      co_return std::expected<void, provider::SyncError>{};
    };
    return clock.run(io, p.with_auth_retry(account, op));
  }

  asio::io_context io;
  gmail::testing::SimClock clock;
  gmail::auth_retry::TokenAccess tokens;
  std::deque<int> statuses;
  std::deque<auth::oauth2::Result<std::string>> token_answers;
  std::vector<std::string> bearers, expired;
  int issued = 0;
};

// Copies of a cancellation token share their state: cancelling `mine` here is seen through `p`,
// and the later binding of `other` has changed nothing.
TEST_F(Provider, TheFirstTokenBoundStays) {
  rt::CancellationToken mine;
  auto p = make().with_cancel_token(mine);
  rt::CancellationToken other;
  p = std::move(p).with_cancel_token(other);
  mine.cancel();
  EXPECT_TRUE(p.cancel_token("acc-b").is_cancelled());
  EXPECT_FALSE(other.is_cancelled());

  // Unbound: the account's own token, from then on whatever account is named.
  auto q = make();
  // The account's token must be renewed before the first `cancel_token` call on `q`, because that
  // call fixes which token `q` keeps. Asking for acc-other afterwards still returns the one of
  // acc-own.
  auto own = locks::renew_account_cancel_token("acc-own");
  EXPECT_FALSE(q.cancel_token("acc-own").is_cancelled());
  own.cancel();
  EXPECT_TRUE(q.cancel_token("acc-other").is_cancelled());
  auto stopped = pass(q, "acc-own");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, SyncErrorKind::Cancelled);
  EXPECT_EQ(stopped.error().text(), "sync.cancelled: account stopped");
  // The stop is noticed before anything is sent, so no bearer was recorded.
  EXPECT_TRUE(bearers.empty());
  // The account's token is held outside the fixture. Renewing it leaves no cancelled token behind
  // for a later test that uses the same account.
  locks::renew_account_cancel_token("acc-own");
}

TEST_F(Provider, OneRenewalAfterARefusedToken) {
  auto p = make().with_cancel_token(rt::CancellationToken{});
  // The first run sends token-1 and gets 401, token-1 is expired, and the second run sends token-2
  // and finds the script empty, hence 200.
  statuses = {401};
  EXPECT_TRUE(pass(p, "acc-r"));
  EXPECT_EQ(expired, std::vector<std::string>{"token-1"});
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));

  // A second 401 in the same pass is final: two requests, then an Auth error instead of a third
  // token.
  statuses = {401, 401};
  bearers.clear();
  auto twice = pass(p, "acc-r");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, SyncErrorKind::Auth);
  EXPECT_EQ(bearers.size(), 2u);

  // The renewal itself fails: its error, no second run.
  statuses = {401};
  bearers.clear();
  // The first answer serves the first run, which meets the 401. The second answers the renewal, so
  // its error replaces the 401 and only one request goes out.
  token_answers = {auth::oauth2::Result<std::string>("t"),
                   std::unexpected(IpcError{ErrorCode::auth, "error.oauth.reauth_required", std::nullopt, {}})};
  auto renewal = pass(p, "acc-r");
  ASSERT_FALSE(renewal);
  EXPECT_EQ(renewal.error().message, "[AUTH] error.oauth.reauth_required");
  EXPECT_EQ(bearers.size(), 1u);
}

TEST_F(Provider, TokenStoreFailuresAndSharedCounters) {
  // Each case pairs a token store error with the sync error expected from it. The detail "timeout"
  // does not show up in the message, which is the code in brackets and the key.
  struct Case {
    IpcError error;
    SyncErrorKind kind;
    const char* message;
  } cases[] = {
      {IpcError::network_with_detail("error.oauth.refresh_failed", "timeout"), SyncErrorKind::Connection,
       "[NETWORK] error.oauth.refresh_failed"},
      {IpcError{ErrorCode::auth, "error.oauth.reauth_required", std::nullopt, {}}, SyncErrorKind::Auth,
       "[AUTH] error.oauth.reauth_required"},
  };
  for (const auto& c : cases) {
    auto p = make().with_cancel_token(rt::CancellationToken{});
    // Only one failure is queued. A second attempt would receive a numbered token and succeed,
    // which the assertion on `got` would catch.
    token_answers = {std::unexpected(c.error)};
    bearers.clear();
    auto got = pass(p, "acc-t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(bearers.empty());  // a failed first build is not retried
  }
  // Every client of one provider draws from one budget and counts into one counter.
  auto p = make().with_cancel_token(rt::CancellationToken{});
  // The passes consume 500 and 200, then 429 and 200, then 500 and 200. The two 500s take two
  // units of the budget, while the 429 takes none and counts as one rate limit hit.
  statuses = {500, 200, 429, 200, 500, 200};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pass(p, "acc-t"));
  EXPECT_EQ(p.retry_budget_left(), kRetryBudget - 2);
  EXPECT_EQ(p.rate_limit_hits(), 1u);
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider

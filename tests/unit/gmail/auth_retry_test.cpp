// Calls with a stored token: one renewal after a 401, none after other failures, and the token store's failures
// as Gmail errors.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>

#include "gmail/auth_retry.h"
#include "sim_clock.h"

namespace brimlet::gmail {
namespace {

using platform::http::Request;
using platform::http::Response;
using K = GmailError::Kind;
using error::ErrorCode;
using error::IpcError;

// Runs the real client and retry code against scripted answers: send takes its status from
// statuses, valid_token its result from token_answers, and bearers and expired record what was
// sent and what was given up.
class AuthRetry : public ::testing::Test {
 protected:
  AuthRetry() {
    auto connection = std::make_shared<GmailConnection>();
    connection->base = "https://gmail.test/gmail/v1/users/me";
    // Retry waits run on the simulated clock, so tests that go through several attempts need no
    // real time.
    connection->clock = &clock;
    connection->send = [this](Request request) -> asio::awaitable<
                                                   std::expected<Response, platform::http::TransportError>> {
      // Reads the bearer from the last header, so it relies on the authorization header being
      // added after the others.
      bearers.push_back(request.headers.back().value);
      // An empty queue answers 200, so a test lists only the failures it wants. The body is the
      // same for every status.
      const int status = statuses.empty() ? 200 : statuses.front();
      if (!statuses.empty()) statuses.pop_front();
      co_return Response::canned(status, {}, R"({"emailAddress":"a@b","historyId":"5"})");
    };
    tokens.connection = connection;
    // Scripted answers go first; after them come token-1, token-2 and so on, a new one per call,
    // which lets bearers show which request used which token.
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      if (!token_answers.empty()) {
        auto next = token_answers.front();
        token_answers.pop_front();
        co_return next;
      }
      co_return "token-" + std::to_string(++issued);
    };
    // Only notes the refused token and succeeds. The replacement comes from the next valid_token
    // call.
    tokens.force_expire = [this](std::string, std::string refused) -> asio::awaitable<auth::oauth2::Result<void>> {
      expired.push_back(refused);
      co_return auth::oauth2::Result<void>{};
    };
  }

  std::expected<GmailProfile, GmailError> profile() {
    // A coroutine of its own: the client's calls keep a pointer to the client, which must outlive them.
    auto op = [](GmailClient c) -> asio::awaitable<std::expected<GmailProfile, GmailError>> {
      auto got = co_await c.get_profile();
      co_return got;
    };
    // Drives the io context under the simulated clock until the wrapped call has its result, so
    // the tests can stay plain functions.
    return clock.run(io, auth_retry::with_auth_retry_value<GmailProfile>(tokens, "acc-a", "get", op));
  }

  asio::io_context io;
  testing::SimClock clock;
  auth_retry::TokenAccess tokens;
  std::deque<int> statuses;
  std::deque<auth::oauth2::Result<std::string>> token_answers;
  std::vector<std::string> bearers, expired;
  int issued = 0;
};

// Trace: token-1 is sent and gets the 401, token-1 is expired, valid_token gives token-2, and the
// second request finds the queue empty and gets 200.
TEST_F(AuthRetry, OneRenewalAfterA401) {
  statuses = {401};
  auto got = profile();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->history_id, "5");
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));
  EXPECT_EQ(expired, std::vector<std::string>{"token-1"});
}

TEST_F(AuthRetry, ASecond401IsTheAnswerAndOtherFailuresAreNotRepeated) {
  // The 200 in third place must stay unused: a third request would succeed and turn the expected
  // error into a profile.
  statuses = {401, 401, 200};
  auto got = profile();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::auth);
  EXPECT_EQ(bearers.size(), 2u);

  for (int status : {404, 429, 500, 403}) {
    bearers.clear();
    expired.clear();
    // Seven failures stand before the 200, so a retry loop for 429 or 500 has to give up within
    // seven attempts for the call to fail as expected. Assigning anew also drops what the previous
    // round left over.
    statuses = {status, status, status, status, status, status, status, 200};
    got = profile();
    ASSERT_FALSE(got) << status;
    EXPECT_TRUE(expired.empty()) << status;
    // 429 and 500 are retried inside the loop, never by a renewal.
    if (status == 404 || status == 403) {
      // 404 and 403 are final at once: one request, no retry and no renewal.
      EXPECT_EQ(bearers.size(), 1u) << status;
    }
  }
}

TEST_F(AuthRetry, TokenStoreFailures) {
  struct Case {
    IpcError error;
    K kind;
    std::string message;
  } cases[] = {
      {IpcError::network_with_detail("error.oauth.refresh_failed", "timeout"), K::transport,
       "[NETWORK] error.oauth.refresh_failed timeout"},
      {IpcError{ErrorCode::network, "error.oauth.refresh_failed", std::nullopt, {}}, K::transport,
       "[NETWORK] error.oauth.refresh_failed"},
      {IpcError{ErrorCode::auth, "error.oauth.reauth_required", std::string("gone"), {}}, K::auth,
       "[AUTH] error.oauth.reauth_required"},
  };
  // The message is the code in brackets, the key and, when present, the detail after a blank.
  // Network failures become transport errors marked with the token_refresh stage, which sets them
  // apart from a failed Gmail request; the auth failure stays an auth error.
  for (const auto& c : cases) {
    auto e = auth_retry::map_token_error(c.error);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    if (c.kind == K::transport) {
      EXPECT_EQ(e.stage(), TransportStage::token_refresh);
    }
  }
  // No token: nothing is sent. A renewal that fails after the 401: its error, the call not made again.
  token_answers = {std::unexpected(IpcError{ErrorCode::auth, "error.oauth.reauth_required", std::nullopt, {}})};
  auto got = profile();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "[AUTH] error.oauth.reauth_required");
  // Also leaves the record empty for the second half, which compares the whole list.
  EXPECT_TRUE(bearers.empty());

  statuses = {401};
  token_answers = {auth::oauth2::Result<std::string>("first"),
                   std::unexpected(IpcError::network_with_detail("error.oauth.refresh_failed", "down"))};
  got = profile();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::transport);
  // "first" was sent and refused, and the second token answer was the failure, so there was no
  // token for another request.
  EXPECT_EQ(bearers, std::vector<std::string>{"Bearer first"});
}

}  // namespace
}  // namespace brimlet::gmail

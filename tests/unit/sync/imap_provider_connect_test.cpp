// Opening an account's IMAP session: which credential is read, when an XOAUTH2 refusal earns one retry with a
// refreshed token, how failures are classed, and where a stopped account ends the call. A real encrypted
// database holds the account; the IMAP connect and the token store are scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "unit/db/db_test_support.h"
#include "account/credential.h"
#include "auth/oauth_tokens.h"
#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/server_credentials.h"

namespace brimlet::sync::imap_provider {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
using mail::imap_client::ImapAuth;
using mail::imap_client::ImapSession;
using mail::imap_client::PasswordAuth;
using mail::imap_client::Security;
using mail::imap_client::XOAuth2Auth;
using Kind = provider::SyncErrorKind;

// Token store stand-in: hands out scripted tokens or failures and records what it was asked.
class FakeTokenSource final : public auth::OAuthTokenSource {
 public:
  // Each call takes the front entry. An empty queue answers with an internal error, so a token
  // request the test did not plan shows up as a failure instead of hanging.
  std::deque<std::expected<std::string, IpcError>> tokens;
  // Default-constructed, this is success; a test assigns an error to make the expiry fail.
  std::expected<void, IpcError> expire_result;
  std::vector<std::string> expired;  // the refused tokens passed in
  int gets = 0;
  // When set, this token is cancelled in the middle of a token read, to imitate an account stopped
  // at that moment.
  std::optional<rt::CancellationToken> cancel_on_get;

  asio::awaitable<std::expected<std::string, IpcError>> get_valid_access_token(db::pool::PoolHandle, std::string,
                                                                              std::string service) override {
    ++gets;
    // EXPECT and not ASSERT, because a fatal assertion expands to a plain return, which a
    // coroutine must not contain.
    EXPECT_EQ(service, "quorvane");
    // Cancelled before the result is handed out, so the caller receives a usable token and a
    // stopped account together.
    if (cancel_on_get) cancel_on_get->cancel();
    if (tokens.empty()) co_return std::unexpected(IpcError::internal("no scripted token"));
    auto next = std::move(tokens.front());
    tokens.pop_front();
    co_return next;
  }
  asio::awaitable<std::expected<void, IpcError>> force_expire_token_if_stale(db::pool::PoolHandle, std::string,
                                                                            std::string service,
                                                                            std::string refused) override {
    EXPECT_EQ(service, "quorvane");
    // Recorded before the scripted result is returned, so the refused token is listed even when
    // the expiry itself fails.
    expired.push_back(std::move(refused));
    co_return expire_result;
  }
};

// What one connect call was given. Tests read the list's length as the number of attempts and its
// `auth` variant as the credential that was chosen.
struct Attempt {
  Security security;
  std::string username;
  ImapAuth auth;
};

class ImapConnectTest : public ::testing::Test {
 protected:
  // The credential key and the token source live outside the fixture, so they are put in place
  // before each test. The key comes first because add_account later stores passwords that depend
  // on it.
  void SetUp() override {
    account::credential::testing::reset_key_for_tests(std::string("connect-test-machine"));
    pool = test::migrated_pool(dir.path());
    tokens = std::make_shared<FakeTokenSource>();
    auth::install_token_source(tokens);
  }
  // Without this the next test in the process could still reach this fixture's token source or
  // find its cached passwords.
  void TearDown() override {
    auth::install_token_source(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }

  // An account with its IMAP settings; a password account also gets its stored password.
  void add_account(const std::string& id, const std::string& auth_type) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, auth_type, created_at, updated_at) VALUES ('" +
                         id + "', '" + id + "@example.test', 'N', '" + auth_type + "', 'now', 'now')");
    // Port 143 and starttls come back in fake_connect and in the password test, which shows that
    // the connect used this row.
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + id + "', '" + id +
                   "', 'imap', 'imap.example.test', 143, 'starttls', 'user-" + id + "', 'now', 'now')");
    // An oauth2 account gets no stored password, so its logins cannot succeed by falling back to
    // one.
    if (auth_type == "password") {
      auto stored = test::run(account::credential::store_password_db(pool, id, "imap", "secret-" + id));
      ASSERT_TRUE(stored.has_value()) << stored.error().display();
    }
  }

  // The scripted connect: each attempt takes the next outcome, a failure text or success (no text).
  asio::awaitable<std::expected<ImapSession, std::string>> fake_connect(std::string, std::uint16_t port,
                                                                        Security security, std::string username,
                                                                        ImapAuth auth) {
    EXPECT_EQ(port, 143);
    attempts.push_back(Attempt{security, username, auth});
    // With nothing scripted the attempt fails with its own text. A surplus attempt therefore never
    // passes as a success.
    std::optional<std::string> outcome = outcomes.empty() ? std::string("no scripted outcome") : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    // Tests whether a text is present, not whether it is non-empty: an empty string is a failure
    // with an empty message, and only nullopt means success.
    if (outcome) co_return std::unexpected(*outcome);
    // Success has to return a real ImapSession, so a local server is started for it. The fixture
    // owns the server, which keeps it alive for as long as the test uses the session.
    servers.push_back(std::make_unique<testing::ScriptedImapServer>(std::vector<std::string>{"HANG"}));
    // The deadline is 30 s on the manual clock, which no test here advances, so it does not run
    // out on a slow machine.
    auto stream = co_await mail::connection::connect_tcp("imap", "127.0.0.1", servers.back()->port(),
                                                         clock.now() + 30s,
                                                         std::make_shared<mail::connection::StageCell>(), clock);
    if (!stream) co_return std::unexpected("fixture: " + stream.error());
    co_return ImapSession(std::move(*stream), clock);
  }

  ConnectEnvironment environment() {
    ConnectEnvironment env;
    // This lambda only forwards to the fake_connect coroutine, which takes its strings by value
    // and keeps them in its own frame. It captures the fixture, so the environment must not
    // outlive it.
    env.connect = [this](std::string host, std::uint16_t port, Security security, std::string username,
                         ImapAuth auth) {
      return fake_connect(std::move(host), port, security, std::move(username), std::move(auth));
    };
    // Reads the field at each call, so a test can move the time between two connects by assigning
    // `now`.
    env.now = [this] { return now; };
    return env;
  }

  // Blocks until the coroutine is done, so tests can read `attempts` and `tokens` afterwards
  // without a lock. The environment is built anew for each call; the run of refusals counted
  // across calls is therefore not kept in it.
  std::expected<ImapSession, SyncError> connect(const std::string& id,
                                                std::optional<rt::CancellationToken> token = std::nullopt) {
    return rt::block_on(runtime.executor(), connect_imap_with_retry_cancellable(pool, id, token, environment()));
  }

  // Members are destroyed in reverse order, so the fixture's pool handle is dropped before the
  // directory holding the database goes.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::shared_ptr<FakeTokenSource> tokens;
  rt::Runtime runtime{2};
  rt::ManualClock clock;
  // One entry per connect attempt, in order: nullopt for success, a string for the failure text.
  std::deque<std::optional<std::string>> outcomes;
  std::vector<Attempt> attempts;
  std::vector<std::unique_ptr<testing::ScriptedImapServer>> servers;
  // A fixed start, so the grace tests work with exact offsets and not with the time of day.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
};

// Counts as an authentication failure and as neither a temporary refusal nor a connection limit,
// so for an XOAUTH2 login it is the kind of refusal that earns the retry.
constexpr const char* kRefused = "error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] Invalid credentials";

TEST_F(ImapConnectTest, PasswordAccountLogsInWithTheStoredPasswordAndASettingsRow) {
  add_account("pw", "password");
  outcomes = {std::nullopt};
  auto session = connect("pw");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].security, Security::starttls);
  // The login name from the settings row, not the account's email.
  EXPECT_EQ(attempts[0].username, "user-pw");
  ASSERT_TRUE(std::holds_alternative<PasswordAuth>(attempts[0].auth));
  EXPECT_EQ(std::get<PasswordAuth>(attempts[0].auth).password, "secret-pw");
}

TEST_F(ImapConnectTest, PasswordRefusalIsAuthAtOnceAndTouchesNoToken) {
  add_account("pw", "password");
  outcomes = {std::string("error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] LOGIN failed")};
  auto session = connect("pw");
  ASSERT_FALSE(session.has_value());
  // The server's text is passed on unchanged. The retry prefix does not appear, since a password
  // has no fresher version to try.
  EXPECT_EQ(session.error(), SyncError::auth(
                                 "error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] LOGIN failed"));
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_EQ(tokens->gets, 0);
  EXPECT_TRUE(tokens->expired.empty());
}

TEST_F(ImapConnectTest, UnreadablePasswordIsAnAuthError) {
  add_account("pw", "password");
  test::exec(pool, "DELETE FROM credentials");
  // Deleting the row is not enough while a cached password could still answer; with the cache
  // empty the read has to go to the database.
  account::credential::testing::clear_cache_for_tests();
  auto session = connect("pw");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, Kind::Auth);
  // Only the prefix is compared, as the rest is the credential layer's own wording.
  EXPECT_TRUE(session.error().message.starts_with("error.sync.imap_sync_failed: credential: "))
      << session.error().message;
  EXPECT_TRUE(attempts.empty());
}

TEST_F(ImapConnectTest, OtherFirstFailuresAreConnectionErrors) {
  add_account("pw", "password");
  // An empty text, a transport failure and a plain NO: none holds an authentication phrase, so all
  // three take the connection class.
  for (const char* failure : {"", "error.network.imap_connect_failed: connection refused", "NO server says no"}) {
    outcomes = {std::string(failure)};
    auto session = connect("pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), SyncError::connection(failure));
  }
}

TEST_F(ImapConnectTest, RefusedTokenIsExpiredOnceAndTheRetryUsesTheFreshOne) {
  add_account("oa", "oauth2");
  tokens->tokens = {std::string("tok-1"), std::string("tok-2")};
  outcomes = {kRefused, std::nullopt};
  auto session = connect("oa");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  ASSERT_EQ(attempts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<XOAuth2Auth>(attempts[i].auth));
    // XOAUTH2 names the account by its email, although the settings row holds `user-oa`.
    EXPECT_EQ(std::get<XOAuth2Auth>(attempts[i].auth).user, "oa@example.test");
  }
  EXPECT_EQ(std::get<XOAuth2Auth>(attempts[0].auth).access_token, "tok-1");
  EXPECT_EQ(std::get<XOAuth2Auth>(attempts[1].auth).access_token, "tok-2");
  // The refused token itself is handed over, and only once: tok-2 logs in and is not expired.
  EXPECT_EQ(tokens->expired, std::vector<std::string>{"tok-1"});
}

TEST_F(ImapConnectTest, RefusalsANewTokenCannotCureAreNotRetried) {
  add_account("oa", "oauth2");
  // A server closing down, a connection limit, a transport failure and a temporary refusal. The
  // last one also says "authentication failed", so the check for temporary refusals must win over
  // the authentication phrases.
  for (const char* failure : {"error.network.imap_connect_failed: Greeting BYE: Server shutting down",
                              "error.network.imap_connect_failed: NO [ALERT] Too many connections",
                              "error.network.imap_connect_failed: connection reset",
                              "NO [UNAVAILABLE] Temporarily unavailable, authentication failed"}) {
    attempts.clear();
    // Assigning replaces the whole queue, so nothing left from the previous round can serve this
    // one.
    tokens->tokens = {std::string("tok")};
    outcomes = {std::string(failure)};
    auto session = connect("oa");
    ASSERT_FALSE(session.has_value());
    // The bare text without the "XOAUTH2 retry failed" prefix shows that the first failure was
    // reported.
    EXPECT_EQ(session.error(), SyncError::connection(failure));
    EXPECT_EQ(attempts.size(), 1u) << failure;
  }
  EXPECT_TRUE(tokens->expired.empty());
}

TEST_F(ImapConnectTest, RepeatedRetryRefusalsBecomeAuthOnlyWhenTheGraceRuns) {
  add_account("oa", "oauth2");
  const std::string retry_failed = std::string("error.sync.imap_sync_failed: XOAUTH2 retry failed: ") + kRefused;
  auto refused_twice = [&](std::chrono::seconds at) {
    // `at` is an offset from the fixed start, not from the previous call: 300s and then 700s lie
    // 400 s apart.
    now = std::chrono::system_clock::time_point(1'800'000'000s) + at;
    tokens->tokens = {std::string("old"), std::string("new")};
    // Both the first login and the retry are refused. With a single refusal the call would succeed
    // on the new token and end the run.
    outcomes = {std::string(kRefused), std::string(kRefused)};
    return connect("oa");
  };

  EXPECT_EQ(refused_twice(0s).error(), SyncError::connection(retry_failed));
  EXPECT_EQ(refused_twice(300s).error(), SyncError::connection(retry_failed));
  // A success in between ends the run: the next refusal starts counting again.
  tokens->tokens = {std::string("ok")};
  outcomes = {std::nullopt};
  ASSERT_TRUE(connect("oa").has_value());
  // Had the success not ended the run, this would be its third refusal, 700 s after the first. As
  // a fresh start it is still a connection error.
  EXPECT_EQ(refused_twice(700s).error(), SyncError::connection(retry_failed));
  EXPECT_EQ(refused_twice(1000s).error(), SyncError::connection(retry_failed));
  // The third refusal of the new run, 600 s after its first at 700 s, is the one reported as an
  // authentication error.
  EXPECT_EQ(refused_twice(1300s).error(), SyncError::auth(retry_failed));

  // A retry refused for a reason that is no authentication failure is a connection error and is not counted.
  tokens->tokens = {std::string("old"), std::string("new")};
  // `now` still stands at 1300 s, where the run has just reached the authentication class. The
  // retry's own failure text decides, so a lost connection is still reported as one.
  outcomes = {std::string(kRefused), std::string("error.network.imap_connect_failed: connection lost")};
  EXPECT_EQ(connect("oa").error(), SyncError::connection("error.sync.imap_sync_failed: XOAUTH2 retry failed: "
                                                         "error.network.imap_connect_failed: connection lost"));
}

TEST_F(ImapConnectTest, TokenFailuresAreClassedByTheirCode) {
  add_account("oa", "oauth2");
  struct Case {
    std::expected<std::string, IpcError> token;
    Kind kind;
  };
  // A network code says nothing about the sign-in and stays a connection error. The rejected
  // refresh and the unknown internal code both become authentication errors.
  const std::vector<Case> cases = {
      {std::unexpected(IpcError::network_with_detail("error.network.request_failed", "dns")), Kind::Connection},
      {std::unexpected(IpcError::auth("error.auth.refresh_rejected")), Kind::Auth},
      {std::unexpected(IpcError::internal("error.internal.unknown")), Kind::Auth},
  };
  for (const auto& c : cases) {
    tokens->tokens = {c.token};
    auto session = connect("oa");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, c.kind);
    // The message carries the token error's display text behind a fixed prefix, so the cause stays
    // visible whatever the class.
    EXPECT_EQ(session.error().message, "error.sync.imap_sync_failed: oauth token: " + c.token.error().display());
  }
  // No token, no login: the connect must not be called in any of the cases.
  EXPECT_TRUE(attempts.empty());
}

TEST_F(ImapConnectTest, MissingTokenServiceIsAConnectionErrorNotASignInProblem) {
  add_account("oa", "oauth2");
  // Undoes what SetUp installed, leaving no source to ask.
  auth::install_token_source(nullptr);
  auto session = connect("oa");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, Kind::Connection);
  // This is the internal code that the token store case above turns into an authentication error.
  // A missing service must therefore be recognised by something other than its code.
  EXPECT_EQ(session.error().message,
            "error.sync.imap_sync_failed: oauth token: [INTERNAL] error.internal.unknown");
  EXPECT_TRUE(attempts.empty());
}

TEST_F(ImapConnectTest, FailedTokenExpiryIsAStorageError) {
  add_account("oa", "oauth2");
  tokens->tokens = {std::string("tok")};
  // The detail "locked" is absent from the expected message below, because the display text holds
  // only the class and the code.
  tokens->expire_result = std::unexpected(IpcError::database_with_detail("error.database.update_failed", "locked"));
  outcomes = {std::string(kRefused)};
  auto session = connect("oa");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            SyncError::storage("error.database.update_failed: oauth_tokens: [DATABASE] error.database.update_failed"));
  // The call ends at the failed expiry. Going on could fetch the same refused token again, so no
  // second login is made.
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(ImapConnectTest, MissingServerSettingsAreAStorageError) {
  // No account was added, so the lookup of the settings row finds nothing.
  auto session = connect("nobody");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, Kind::Storage);
  EXPECT_TRUE(session.error().message.starts_with("error.database.query_failed: imap server_config: "))
      << session.error().message;
}

TEST_F(ImapConnectTest, AStoppedAccountEndsTheCallBeforeAndAfterTheCredentialIsRead) {
  rt::CancellationToken stopped;
  stopped.cancel();
  // Before the read: even an account without settings answers "account stopped", not a storage error.
  EXPECT_EQ(connect("nobody", stopped).error(), SyncError::account_stopped());
  EXPECT_FALSE(check_cancelled(stopped).has_value());
  // No token at all and a token not cancelled both let the work go on.
  EXPECT_TRUE(check_cancelled(std::nullopt).has_value());
  EXPECT_TRUE(check_cancelled(rt::CancellationToken()).has_value());

  // While the token is read: the token is dropped and nobody connects with it.
  add_account("oa", "oauth2");
  rt::CancellationToken live;
  // The copy shares its state with `live`, so cancelling it inside the token store also stops the
  // call that was given `live`.
  tokens->cancel_on_get = live;
  tokens->tokens = {std::string("tok")};
  EXPECT_EQ(connect("oa", live).error(), SyncError::account_stopped());
  // The token read succeeded, so an empty list shows a second check between the read and the
  // connect.
  EXPECT_TRUE(attempts.empty());
}

}  // namespace
}  // namespace brimlet::sync::imap_provider

// Loading an account's DAV credentials from a real encrypted database: the base URL from the app configuration
// (applied row first, port rules, blank addresses never falling back to the IMAP host), the remembered URL when
// the configuration cannot be read, password and token accounts, and the one reload after a 401.
#include <gtest/gtest.h>

#include <deque>

#include "account/credential.h"
#include "auth/oauth_tokens.h"
#include "caldav/client/credentials.h"
#include "unit/db/db_test_support.h"

namespace brimlet::caldav::client {
namespace {

using error::IpcError;

// A scripted token source: it hands out the queued results in order, fails once the queue is
// empty, and records which tokens were reported as refused.
class Tokens final : public auth::OAuthTokenSource {
 public:
  std::deque<std::expected<std::string, IpcError>> tokens;
  std::vector<std::string> expired;
  asio::awaitable<std::expected<std::string, IpcError>> get_valid_access_token(db::pool::PoolHandle, std::string,
                                                                              std::string service) override {
    EXPECT_EQ(service, "quorvane");
    if (tokens.empty()) co_return std::unexpected(IpcError::internal("no token"));
    // The value is moved out first because pop_front destroys the element that front refers to.
    auto next = std::move(tokens.front());
    tokens.pop_front();
    co_return next;
  }
  asio::awaitable<std::expected<void, IpcError>> force_expire_token_if_stale(db::pool::PoolHandle, std::string,
                                                                            std::string, std::string refused) override {
    // Only noted, with the queue left alone: the request after an expiry simply gets the next
    // scripted token.
    expired.push_back(std::move(refused));
    co_return std::expected<void, IpcError>{};
  }
};

class DavCredentialsTest : public ::testing::Test {
 protected:
  // The credential key, the remembered base URLs and the token source are shared by the whole
  // process, so each test sets them anew. The key is set before any test stores a password with
  // it.
  void SetUp() override {
    account::credential::testing::reset_key_for_tests(std::string("dav-credentials-machine"));
    testing::forget_dav_base_urls();
    pool = test::migrated_pool(dir.path());
    tokens = std::make_shared<Tokens>();
    auth::install_token_source(tokens);
  }
  // Takes the fake source out again and drops the cached credentials and remembered URLs, so that
  // nothing of this test reaches the next one.
  void TearDown() override {
    auth::install_token_source(nullptr);
    account::credential::testing::clear_cache_for_tests();
    testing::forget_dav_base_urls();
  }
  // Adds the account with an IMAP server row, whose host is what the base URL tests fall back to
  // or must refuse. The values are pasted into the SQL text, so they must not contain a single
  // quote.
  void add_account(const std::string& id, const std::string& email, const std::string& auth_type) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, auth_type, created_at, updated_at) VALUES ('" +
                         id + "', '" + email + "', 'N', '" + auth_type + "', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + id + "', '" + id + "', 'imap', 'imap.example.test', 993, 'tls', 'u', 'now', 'now')");
    // The comparison is exact, so an account of type "OAuth2" gets a stored password too, which
    // the last test relies on.
    if (auth_type != "oauth2") {
      auto stored = test::run(account::credential::store_password_db(pool, id, "imap", "pw-" + id));
      // A failed assertion here leaves only this helper; the calling test goes on and fails later
      // at its own checks.
      ASSERT_TRUE(stored.has_value());
    }
  }
  // The row id is built from appconfig_id, so calls within one test need different numbers. The
  // JSON goes into a quoted SQL literal and must not contain a single quote.
  void config(const std::string& email, int appconfig_id, int applied, const std::string& raw) {
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c" +
                         std::to_string(appconfig_id) + "', '" + email + "', " + std::to_string(appconfig_id) + ", " +
                         std::to_string(applied) + ", '" + raw + "', 'now')");
  }
  // Runs the coroutine to its end, so tests can treat loading as a plain call.
  std::expected<DavCredentials, std::string> load(const std::string& id, DavKind kind = DavKind::CalDav) {
    return test::run(get_dav_credentials_for(pool, id, kind));
  }

  // Declared before the pool and therefore destroyed after it: the pool handle is released while
  // the directory object still exists.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::shared_ptr<Tokens> tokens;
};

TEST_F(DavCredentialsTest, BaseUrlFromTheAppliedConfiguration) {
  add_account("a1", "alice@example.test", "password");
  config("alice@example.test", 1, 0, R"({"AppCalDAVConfiguration":{"ServerAddress":"old.example.test"}})");
  config("alice@example.test", 2, 1,
         R"({"AppCalDAVConfiguration":{"ServerAddress":"127.0.0.1","ServerPort":14632},"AppCardDAVConfiguration":{"ServerAddress":"card.example.test","ServerPort":"8443"}})");
  auto cal = load("a1");
  ASSERT_TRUE(cal) << cal.error();
  // The numeric port of the applied row is kept, and the address of the row that is not applied is
  // not used.
  EXPECT_EQ(cal->base_url, "https://127.0.0.1:14632");
  EXPECT_EQ(cal->email, "alice@example.test");
  ASSERT_TRUE(std::holds_alternative<BasicAuth>(cal->auth));
  // This is the password add_account stored for the "imap" server; DAV has no separate one here.
  EXPECT_EQ(std::get<BasicAuth>(cal->auth).password, "pw-a1");
  auto card = load("a1", DavKind::CardDav);
  ASSERT_TRUE(card) << card.error();
  // The port was given as the string "8443" and is left out of the URL; only the JSON number above
  // counts.
  EXPECT_EQ(card->base_url, "https://card.example.test");
}

TEST_F(DavCredentialsTest, ABlankAddressNeverFallsBackToTheImapHost) {
  add_account("a2", "Bob@Example.test", "password");
  config("Bob@Example.test", 1, 1, R"({"AppCalDAVConfiguration":{"ServerAddress":"   "}})");
  auto refused = load("a2");
  // The account does have an IMAP host. A configuration that is present with a blank address is
  // refused, unlike a missing configuration, which falls back to that host.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error.network.caldav_connect_failed: appconfig AppCalDAVConfiguration 미설정");

  // With a remembered address (any letter case of the e-mail), that one is used.
  remember_dav_base_url("bob@example.TEST", "AppCalDAVConfiguration", "https://remembered.example.test");
  auto remembered = load("a2");
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_EQ(remembered->base_url, "https://remembered.example.test");
}

TEST_F(DavCredentialsTest, NoConfigurationUsesTheImapHostUnremembered) {
  add_account("a3", "carol@example.test", "password");
  auto got = load("a3");
  ASSERT_TRUE(got) << got.error();
  // Only the host is taken over, not the IMAP port 993 from the same row.
  EXPECT_EQ(got->base_url, "https://imap.example.test");
  // A remembered URL would later stand in for a blank address, so this fallback must not be stored
  // as one.
  EXPECT_EQ(last_good_dav_base_url("carol@example.test", "AppCalDAVConfiguration"), std::nullopt);

  auto missing = load("nobody");
  ASSERT_FALSE(missing);
  // An unknown account is reported as a database error, not as a failed connection.
  EXPECT_TRUE(missing.error().starts_with("error.database.query_failed: ")) << missing.error();
}

TEST_F(DavCredentialsTest, TokenAccountsAndTheReloadAfterA401) {
  add_account("o1", "dana@example.test", "oauth2");
  // One token for the first load and one for the reload, which leaves the queue empty for the
  // failure further down.
  tokens->tokens = {std::string("tok-1"), std::string("tok-2")};
  auto first = load("o1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<OAuthAuth>(first->auth));
  EXPECT_EQ(std::get<OAuthAuth>(first->auth).access_token, "tok-1");

  // The refused credentials are passed in, and their token is what gets reported as expired: tok-1
  // is recorded, then tok-2 is fetched.
  auto again = test::run(refresh_dav_credentials_for(pool, "o1", first->auth, DavKind::CalDav));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<OAuthAuth>(again->auth).access_token, "tok-2");
  EXPECT_EQ(tokens->expired, (std::vector<std::string>{"tok-1"}));

  // A refused password is never retried; a token that cannot be had is a connect failure.
  EXPECT_FALSE(test::run(refresh_dav_credentials_for(pool, "o1", BasicAuth{"pw"}, DavKind::CalDav)).has_value());
  // Both tokens are used up, so the source answers with its error, which has to come out in the
  // connect failure's form.
  auto none = load("o1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("error.network.caldav_connect_failed: [")) << none.error();

  // "OAuth2" in another case is a password account.
  add_account("o2", "erin@example.test", "OAuth2");
  auto password = load("o2");
  ASSERT_TRUE(password) << password.error();
  EXPECT_TRUE(std::holds_alternative<BasicAuth>(password->auth));
}

}  // namespace
}  // namespace brimlet::caldav::client

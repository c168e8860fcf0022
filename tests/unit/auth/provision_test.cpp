// Provisioning of a web sign-in's account: the mail hosts a configuration gives, and the one transaction that
// writes the account, its servers and its tokens or nothing at all.
#include <gtest/gtest.h>

#include "account/credential.h"
#include "commands/auth/provision.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::auth {
namespace {

using brimlet::auth::models::CheckEmailResult;
namespace o2 = brimlet::auth::oauth2;

TEST(ResolveMailHosts, ConfigurationThenDefaults) {
  const MailDefaults d = mail_defaults_from(std::nullopt, std::nullopt);
  const std::string imap(kDefaultMailHost), smtp(kDefaultSmtpHost);
  auto with = [](auto fill) {
    CheckEmailResult c;
    fill(c);
    return std::optional<CheckEmailResult>(c);
  };
  struct Case {
    const char* name;
    std::optional<CheckEmailResult> config;
    MailHosts want;
  };
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, {imap, 993, smtp, 465}},
      {"empty configuration", CheckEmailResult{}, {imap, 993, smtp, 465}},
      {"only the service host", with([](auto& c) { c.server_host = "mail.corp.test"; }),
       {"mail.corp.test", 993, "mail.corp.test", 465}},
      {"own SMTP entry", with([](auto& c) {
         c.server_host = "imap.corp.test";
         c.server_port = 143;
         c.smtp_host = "smtp.corp.test";
         c.smtp_port = 587;
       }),
       {"imap.corp.test", 143, "smtp.corp.test", 587}},
      {"empty host used as it is", with([](auto& c) { c.server_host = ""; }), {"", 993, "", 465}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mail_hosts(c.config, d), c.want) << c.name;
}

class Provision : public ::testing::Test {
 protected:
  Provision() {
    account::credential::testing::reset_key_for_tests(std::string("provision-machine"));
    pool = test::migrated_pool(dir.path());
  }
  static o2::PreparedOAuthToken token(const std::string& service) {
    auto t = o2::prepare_oauth_token(service, "quorvane", o2::TokenSet{.access_token = "a", .lifetime_seconds = 3600});
    return *t;
  }
  std::expected<ProvisionedAccount, error::IpcError> provision(const std::string& email, std::vector<ServerEntry> servers,
                                                               std::optional<std::string> smtp_security = std::nullopt,
                                                               bool as_main = false,
                                                               std::vector<o2::PreparedOAuthToken> tokens = {}) {
    if (tokens.empty()) tokens.push_back(token("quorvane"));
    return test::run(provision_oauth_account(pool, email, "N", "quorvane", std::move(servers), std::move(tokens),
                                             std::move(smtp_security), as_main));
  }
  std::string security(const std::string& id, const std::string& type) {
    return test::scalar(pool, "SELECT security FROM server_configs WHERE account_id = '" + id + "' AND server_type = '" +
                                  type + "'");
  }
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(Provision, ServerSecurityFollowsPortAndTransport) {
  struct Case {
    std::int64_t imap_port, smtp_port;
    std::optional<std::string> transport;
    const char* imap_security;
    const char* smtp_security;
  };
  const std::vector<Case> cases = {
      {993, 465, std::nullopt, "tls", "tls"},      {143, 587, "tls", "starttls", "starttls"},
      {993, 2525, "starttls", "tls", "starttls"},  {993, 2525, std::nullopt, "tls", "tls"},
      {993, 25, "tls", "tls", "starttls"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto email = "p" + std::to_string(n++) + "@corp.test";
    auto made = provision(email, {{"imap", "imap.corp.test", c.imap_port}, {"smtp", "smtp.corp.test", c.smtp_port}},
                          c.transport);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(security(made->account_id, "imap"), c.imap_security) << email;
    EXPECT_EQ(security(made->account_id, "smtp"), c.smtp_security) << email;
    EXPECT_EQ(made->is_default, n == 1) << "only the first account of the installation is the default";
  }
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM oauth_tokens"), std::to_string(cases.size()));
  EXPECT_EQ(test::scalar(pool, "SELECT DISTINCT auth_type FROM accounts"), "oauth2");
}

TEST_F(Provision, RefusalsLeaveNothingBehind) {
  auto first = provision("Boss@Corp.test", {}, std::nullopt, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM server_configs"), "0") << "a Gmail-style account has no servers";

  auto duplicate = provision("boss@corp.TEST", {{"imap", "h", 993}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), error::IpcError::validation_with_detail("error.account.duplicate",
                                                                      "email=boss@corp.TEST 은 이미 등록된 계정"));
  auto second_main = provision("other@corp.test", {{"imap", "h", 993}}, std::nullopt, true);
  ASSERT_FALSE(second_main);
  EXPECT_EQ(second_main.error(), error::IpcError::validation("error.account.main_exists"));

  // A token row that cannot be written (its id is taken) undoes the account and its servers.
  auto clash = token("gmail_api");
  clash.id = test::scalar(pool, "SELECT id FROM oauth_tokens LIMIT 1");
  auto failed = provision("late@corp.test", {{"imap", "h", 993}, {"smtp", "h", 465}}, std::nullopt, false, {clash});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.database.insert_failed");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts"), "1");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM server_configs"), "0");

  auto sub = provision("sub@corp.test", {{"imap", "h", 993}});
  ASSERT_TRUE(sub) << "a sub account never looks at the main account";
  EXPECT_FALSE(sub->is_default);
}

}  // namespace
}  // namespace brimlet::commands::auth

// The installed connector against the loopback Dovecot: the session pool opens a logged-in session from an
// account's stored settings and password, over implicit TLS or STARTTLS as the account says, and a wrong stored
// password comes back as an authentication failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "account/credential.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/imap_pool.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"
#include "sync/imap_provider/connect.h"
#include "unit/db/db_test_support.h"

namespace brimlet::sync::imap_provider {
namespace {

// Each test writes accounts with their IMAP settings into a freshly migrated database, then calls
// checkout with just the pool and an account id, so host, port, security and password have to come
// from what was stored. SetUp readies the key, the database and the connector before add_account
// is used. The fixture's own runtime drives the checkout and select coroutines through block_on.
class ConnectorDovecotTest : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here before
    // anything is prepared.
    if (this->IsSkipped()) return;
    account::credential::testing::reset_key_for_tests(std::string("connector-dovecot"));
    pool = test::migrated_pool(dir.path());
    install_as_pool_connector();
  }

  // The id also forms the address and the config row's key: "implicit" gives implicit@localhost
  // and s-implicit. Accounts within one test therefore need distinct ids.
  void add_account(const std::string& id, const std::string& security, int port, const std::string& password) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + id +
                         "', '" + id + "@localhost', 'Alice', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + id + "', '" + id + "', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(port) + ", '" + security + "', 'alice', 'now', 'now')");
    auto stored = test::run(account::credential::store_password_db(pool, id, "imap", password));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
  }

  // Members are destroyed in reverse order: the runtime goes first, then the pool handle, and the
  // directory holding the database last.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
};

TEST_F(ConnectorDovecotTest, PoolCheckoutLogsInWithTheStoredSettings) {
  add_account("implicit", "tls", peers.imaps_port, "alicepw");
  add_account("upgraded", "starttls", peers.imap_port, "alicepw");
  for (const char* id : {"implicit", "upgraded"}) {
    auto session = rt::block_on(runtime.executor(), mail::imap_pool::checkout(pool, id));
    ASSERT_TRUE(session.has_value()) << id << ": " << session.error().text();
    // IMAP allows SELECT only after login, so this proves the session is authenticated, not merely
    // connected.
    auto selected = rt::block_on(runtime.executor(), mail::imap_client::select_folder(*session, "INBOX"));
    ASSERT_TRUE(selected.has_value()) << id << ": " << selected.error();
    EXPECT_TRUE(selected->uid_validity.has_value());
    mail::imap_pool::release(std::move(*session), id, false);
  }
}

TEST_F(ConnectorDovecotTest, WrongStoredPasswordIsAnAuthenticationFailure) {
  add_account("wrong", "tls", peers.imaps_port, "not-alicepw");
  auto session = rt::block_on(runtime.executor(), mail::imap_pool::checkout(pool, "wrong"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, provider::SyncErrorKind::Auth) << session.error().text();
  // This is the server's own response code, so the error must keep the server's text beside the
  // kind.
  EXPECT_NE(session.error().message.find("AUTHENTICATIONFAILED"), std::string::npos) << session.error().message;
}

}  // namespace
}  // namespace brimlet::sync::imap_provider

// Login and selection against the loopback Dovecot: implicit TLS and STARTTLS, a wrong password, an untrusted
// certificate, and SELECT with CONDSTORE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/session.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"

namespace brimlet::mail::imap_client {
namespace {

// Fixture whose tests turn the asynchronous client into straight-line code: connect blocks on the
// login coroutine and hands back either a ready session or the error text. Tests then drive
// further commands through the same runtime, and tell a server refusal from a TLS failure by the
// prefix of that text.
class DovecotTest : public testing::MailPeersTest<> {
 protected:
  std::expected<ImapSession, std::string> connect(Security security, const std::string& user,
                                                  const std::string& password) {
    // The port has to match the mode: implicit TLS starts its handshake at once, while STARTTLS
    // begins in clear text on the plain IMAP port and upgrades there.
    const auto port = static_cast<std::uint16_t>(security == Security::tls ? peers.imaps_port : peers.imap_port);
    return rt::block_on(runtime.executor(),
                        connect_with_auth(peers.imap_host, port, security, user, PasswordAuth{password}));
  }

  rt::Runtime runtime{2};
};

TEST_F(DovecotTest, PasswordLoginOverImplicitTlsAndStarttls) {
  for (Security security : {Security::tls, Security::starttls}) {
    auto session = connect(security, "alice", "alicepw");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_FALSE(session->poisoned());
    EXPECT_FALSE(session->has_capability("STARTTLS"));  // capabilities are the post-login ones
    auto alive = rt::block_on(runtime.executor(), noop(*session));
    EXPECT_TRUE(alive.has_value()) << alive.error();
    // The session is moved into logout, so nothing in the loop may touch it afterwards.
    auto out = rt::block_on(runtime.executor(), logout(std::move(*session)));
    EXPECT_TRUE(out.has_value()) << out.error();
  }
}

TEST_F(DovecotTest, WrongPasswordIsTheServersRefusal) {
  for (Security security : {Security::tls, Security::starttls}) {
    auto session = connect(security, "alice", "not-the-password");
    ASSERT_FALSE(session.has_value());
    // The prefix must carry the server's own NO and its response code, which keeps a bad password
    // distinct from the tls_failed errors below.
    EXPECT_TRUE(session.error().starts_with("error.network.imap_connect_failed: NO")) << session.error();
    EXPECT_NE(session.error().find("AUTHENTICATIONFAILED"), std::string::npos) << session.error();
  }
}

TEST_F(DovecotTest, UntrustedCertificateIsRefusedOnBothPaths) {
  ::unsetenv("SSL_CERT_FILE");
  for (Security security : {Security::tls, Security::starttls}) {
    // The password is the correct one, so only the certificate check can make these logins fail.
    auto session = connect(security, "alice", "alicepw");
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().starts_with("error.network.tls_failed: ")) << session.error();
  }
}

TEST_F(DovecotTest, CondstoreSelectReportsTheMailboxNumbers) {
  auto session = connect(Security::tls, "bob", "bobpw");
  ASSERT_TRUE(session.has_value()) << session.error();
  // Clearing this key first keeps an earlier result from answering in place of the current
  // session; the same call at the end leaves nothing behind for later tests.
  imap_caps::forget("dovecot-bob");
  auto caps = rt::block_on(runtime.executor(), resolve_caps(*session, "dovecot-bob"));
  EXPECT_TRUE(caps.condstore);
  EXPECT_TRUE(caps.idle);
  auto selected =
      rt::block_on(runtime.executor(), select_folder_with_condstore_fallback(*session, "INBOX", true, nullptr));
  ASSERT_TRUE(selected.has_value()) << selected.error();
  // The second member tells whether the CONDSTORE form of SELECT was used, not the fallback, and
  // highest_modseq is expected on that basis.
  EXPECT_TRUE(selected->second);
  EXPECT_TRUE(selected->first.highest_modseq.has_value());
  EXPECT_TRUE(selected->first.uid_validity.has_value());
  EXPECT_TRUE(selected->first.uid_next.has_value());

  auto missing = rt::block_on(runtime.executor(), select_folder(*session, "No Such Folder"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("error.mail.folder_list_failed: NO")) << missing.error();
  // A NO to SELECT ends that one command and not the connection, so the session must still count
  // as usable.
  EXPECT_FALSE(poisons_session(missing.error()));
  imap_caps::forget("dovecot-bob");
}

}  // namespace
}  // namespace brimlet::mail::imap_client

// The connection test's body against the loopback IMAP and SMTP servers: the success keys over TLS and STARTTLS,
// and the keys for a wrong password, a closed port and a certificate that is not trusted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/connection_test/connection_test.h"
#include "connection_case.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/loopback.h"
#include "support/peers.h"

namespace brimlet::account::connection_test {
namespace {

TEST(ConnectionTestPeers, KeysAgainstTheLocalServers) {
  auto found = brimlet::testing::mail_peers();
  if (!found) GTEST_SKIP() << "the mail_peers fixture is not running (BRIMLET_PEERS_DIR unset)";
  const auto& peers = *found;
  const int closed = brimlet::testing::closed_port();
  using brimlet::testing::ConnectionCase;
  const ConnectionCase trusted[] = {
      {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw", "settings:account_form.test_smtp_success"},
      {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", "settings:account_form.test_smtp_success"},
      {"smtp wrong password", "smtp", peers.smtps_port, "tls", "wrong", "error.auth.invalid_credentials"},
      {"smtp closed port", "smtp", closed, "tls", "alicepw", "error.network.smtp_connect_failed"},
      {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", "settings:account_form.test_imap_success"},
      {"imap starttls", "imap", peers.imap_port, "starttls", "alicepw", "settings:account_form.test_imap_success"},
      // IMAP reads only "starttls" from the security setting; any other value is TLS from the first byte.
      {"imap security ssl", "imap", peers.imaps_port, "ssl", "alicepw", "settings:account_form.test_imap_success"},
      {"imap wrong password", "imap", peers.imaps_port, "tls", "wrong", "error.auth.invalid_credentials"},
      {"imap closed port", "imap", closed, "tls", "alicepw", "error.network.imap_connect_failed"},
  };
  const ConnectionCase untrusted[] = {
      {"smtp untrusted tls", "smtp", peers.smtps_port, "tls", "alicepw", "error.network.smtp_connect_failed"},
      {"smtp untrusted starttls", "smtp", peers.smtp_port, "starttls", "alicepw", "error.network.smtp_connect_failed"},
      {"imap untrusted", "imap", peers.imaps_port, "tls", "alicepw", "error.network.tls_failed"},
  };
  rt::Runtime runtime(2);
  auto check = [&](const auto& cases, bool ca_trusted) {
    for (const auto& c : cases) {
      // Each connection reads the trusted roots afresh; an empty file trusts nothing.
      ::setenv("SSL_CERT_FILE", ca_trusted ? peers.tls_ca.c_str() : "/dev/null", 1);
      ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
      const auto host = c.type == "smtp" ? peers.smtp_host : peers.imap_host;
      models::TestConnectionRequest request{host, c.port, c.security, "alice", c.password, c.type};
      auto result = rt::block_on(runtime.executor(), test_connection(request));
      EXPECT_EQ(result.message, c.key) << c.name;
      EXPECT_EQ(result.success, c.succeeds()) << c.name;
    }
  };
  check(trusted, true);
  check(untrusted, false);
}

}  // namespace
}  // namespace brimlet::account::connection_test

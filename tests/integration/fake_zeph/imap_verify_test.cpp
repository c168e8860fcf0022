// The fake's server-side IMAP check logs in to the real Dovecot peer, so a wrong password is refused by the mail
// server itself and not by a rule of the fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe.h"
#include "support/fake_zeph.h"
#include "support/loopback.h"
#include "support/peers_test.h"

namespace brimlet::testing {
namespace {

using FakeZephImap = MailPeersTest<>;

TEST_F(FakeZephImap, VerifiesCredentialsByLoggingInToTheMailServer) {
  FakeZeph fake;
  EXPECT_EQ(fake.ca_file(), peers.tls_ca);  // one trusted certificate for the fake and the peers
  auto verify = [&](const std::string& email, const std::string& password) {
    const nlohmann::json body = {
        {"email", email}, {"password", password}, {"host", peers.imap_host}, {"port", peers.imap_port}};
    const auto answer = probe({.method = "POST",
                               .url = fake.api_base() + "/auth/verifying/imap",
                               .headers = {"Content-Type: application/json"},
                               .body = body.dump()},
                              fake.ca_file());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body).value("code", 0);
  };
  EXPECT_EQ(verify("alice@example.com", "alicepw"), 200);
  EXPECT_EQ(verify("bob", "bobpw"), 200);
  EXPECT_EQ(verify("alice@example.com", "bobpw"), 401);
  fake.set_imap("127.0.0.1", closed_port());
  EXPECT_EQ(verify("alice@example.com", "alicepw"), 500);
}

}  // namespace
}  // namespace brimlet::testing

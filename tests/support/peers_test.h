#pragma once
// A test fixture for suites that talk to the loopback mail servers: it skips the test when they are not running
// and makes their self-signed certificate the only trusted root.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/peers.h"

namespace brimlet::testing {

template <typename Base = ::testing::Test>
class MailPeersTest : public Base {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "the mail_peers fixture is not running (BRIMLET_PEERS_DIR unset)";
    peers = *found;
    ::setenv("SSL_CERT_FILE", peers.tls_ca.c_str(), 1);
  }

  MailPeers peers;
};

}  // namespace brimlet::testing

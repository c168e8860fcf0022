#pragma once
// A test fixture for suites that talk to the loopback mail servers: it skips the test when they are not running
// and makes their self-signed certificate the only trusted root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

  // The messages the SMTP peer stored that carry `mark`. Other suites send through the same server at the same
  // time, so a test finds its own messages by a marker that no other message carries.
  std::vector<std::filesystem::path> smtp_stored_with(const std::string& mark) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(peers.dir) / "smtp" / "messages")) {
      if (entry.path().extension() != ".eml") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(mark) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  MailPeers peers;
};

}  // namespace brimlet::testing

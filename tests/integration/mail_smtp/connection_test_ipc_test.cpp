// `brimlet call test_connection` against the loopback IMAP and SMTP servers: the success keys over TLS and
// STARTTLS, and the keys for a wrong password, a closed port, an unusable host and (in an instance that does not
// trust the test certificate) an untrusted certificate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "connection_case.h"
#include "support/app_sandbox.h"
#include "support/loopback.h"
#include "support/peers.h"

namespace brimlet {
namespace {

using Json = nlohmann::json;
using testing::Sandbox;

// An instance's folders; `trust_ca` is the only root it trusts (none: the system's).
testing::SandboxOptions conntest_sandbox(const std::optional<std::string>& trust_ca) {
  testing::SandboxOptions options{.prefix = "brimlet-conntest",
                                  .machine = "conntest-machine",
                                  .drop_env = {"SSL_CERT_FILE", "SSL_CERT_DIR"}};
  if (trust_ca) options.env["SSL_CERT_FILE"] = *trust_ca;
  return options;
}

void run_cases(const Sandbox& sandbox, const std::string& host, const std::vector<testing::ConnectionCase>& cases) {
  for (const auto& c : cases) {
    Json request{{"host", host},         {"port", c.port},         {"security", c.security},
                 {"username", "alice"},  {"password", c.password}, {"server_type", c.type}};
    // The client's output as it came over the socket: "success" first, then "message".
    auto answer = testing::run(sandbox, {"call", "test_connection", Json{{"request", request}}.dump()});
    EXPECT_EQ(answer.code, 0) << c.name << ": " << answer.err;
    EXPECT_EQ(answer.out, std::string(R"({"success":)") + (c.succeeds() ? "true" : "false") + R"(,"message":")" +
                              c.key + "\"}\n")
        << c.name;
  }
}

class ConnectionTestIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::mail_peers();
    if (!found) GTEST_SKIP() << "the mail_peers fixture is not running (BRIMLET_PEERS_DIR unset)";
    peers = *found;
  }
  testing::MailPeers peers;
};

TEST_F(ConnectionTestIpc, SuccessAndFailureKeysAgainstTheLocalServers) {
  Sandbox sandbox(conntest_sandbox(peers.tls_ca));
  auto instance = testing::start(sandbox, "instance");
  const int closed = testing::closed_port();
  run_cases(sandbox, peers.smtp_host,
            {
                {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw",
                 "settings:account_form.test_smtp_success"},
                {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", "settings:account_form.test_smtp_success"},
                {"smtp wrong password", "smtp", peers.smtps_port, "tls", "wrong", "error.auth.invalid_credentials"},
                {"smtp closed port", "smtp", closed, "tls", "alicepw", "error.network.smtp_connect_failed"},
            });
  run_cases(sandbox, peers.imap_host,
            {
                {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", "settings:account_form.test_imap_success"},
                {"imap starttls", "imap", peers.imap_port, "starttls", "alicepw",
                 "settings:account_form.test_imap_success"},
                {"imap wrong password", "imap", peers.imaps_port, "tls", "wrong", "error.auth.invalid_credentials"},
                {"imap closed port", "imap", closed, "tls", "alicepw", "error.network.imap_connect_failed"},
            });
  // A mode the clients do not speak is refused naming the field before any server is tried (IMAP would otherwise
  // try TLS where the user asked for something else, and an account stored with it could never sync).
  for (const char* type : {"imap", "smtp"}) {
    for (const char* security : {"none", "ssl", "", "STARTTLS"}) {
      Json request{{"host", type == std::string("imap") ? peers.imap_host : peers.smtp_host},
                   {"port", type == std::string("imap") ? peers.imaps_port : peers.smtps_port},
                   {"security", security}, {"username", "alice"}, {"password", "alicepw"}, {"server_type", type}};
      auto [refused_code, refused_mode] = testing::call(sandbox, "test_connection", {{"request", request}});
      EXPECT_EQ(refused_code, 1) << type << " " << security;
      EXPECT_EQ(refused_mode, Json({{"code", "VALIDATION"}, {"message", "error.validation.unsupported_security"},
                                    {"detail", "security"}}))
          << type << " " << security;
    }
  }
  // A request that cannot be read is refused by the command frame, not answered.
  auto [code, refused] = testing::call(sandbox, "test_connection", {{"request", {{"host", "x"}}}});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(refused.is_string()) << refused.dump();

  // Successes (info) and failures (warn) name the login only masked.
  const std::string log = testing::read_file(sandbox.log_file());
  EXPECT_EQ(log.find("user=alice"), std::string::npos);
  EXPECT_NE(log.find("user=a***"), std::string::npos);
}

// The resolver reads "127.1\0x" as 127.0.0.1 and an empty host as the local machine, and the TLS layer will not take
// either as the name to verify: both would reach the loopback servers with no host name checked. Every such host
// is refused before a connection is made, whatever the server type and security.
TEST_F(ConnectionTestIpc, EmptyHostsAndHostsWithControlCharactersAreRefused) {
  Sandbox sandbox(conntest_sandbox(peers.tls_ca));
  auto instance = testing::start(sandbox, "instance");
  const std::string key = "error.validation.invalid_host";
  const std::vector<testing::ConnectionCase> cases = {
      {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", key},
      {"imap starttls", "imap", peers.imap_port, "starttls", "alicepw", key},
      {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", key},
      {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw", key},
  };
  for (const std::string& host : {std::string(), std::string("127.1\0x", 7), std::string("127.0.0.1\n"),
                                 std::string("local\x7Fhost")}) {
    SCOPED_TRACE(::testing::PrintToString(host));
    run_cases(sandbox, host, cases);
  }
}

TEST_F(ConnectionTestIpc, UntrustedCertificate) {
  Sandbox sandbox(conntest_sandbox(std::nullopt));
  auto instance = testing::start(sandbox, "instance");
  run_cases(sandbox, peers.smtp_host,
            {
                {"smtp tls", "smtp", peers.smtps_port, "tls", "alicepw", "error.network.smtp_connect_failed"},
                {"smtp starttls", "smtp", peers.smtp_port, "starttls", "alicepw", "error.network.smtp_connect_failed"},
                {"imap tls", "imap", peers.imaps_port, "tls", "alicepw", "error.network.tls_failed"},
            });
}

}  // namespace
}  // namespace brimlet

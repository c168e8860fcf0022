// The account form's connection test without servers: the checks that end it before any connection, the keys an
// IMAP failure text maps to, the SMTP keys, and reading the request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/connection_test/connection_test.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::account::connection_test {
namespace {

// The four checks run on the request alone, so a refused form costs no network traffic. An input
// that breaks two rules shows which one is tested first.
TEST(ConnectionTestChecks, RefusedBeforeAnyConnection) {
  struct Case {
    std::int64_t port;
    std::string type;
    std::string security;
    std::string key;
    // Cases that leave the host out get this well-formed name, which passes the host check so that
    // a later check decides. The .invalid domain is reserved and does not resolve.
    std::string host = "unreachable.invalid";
  };
  // Port 65535 and port 1 get as far as the security check, while 65536, 0 and -993 stop at the
  // port, so the accepted range is 1 to 65535. Type and security are matched with case, so "IMAP"
  // and "STARTTLS" are refused. The host with a NUL is built with an explicit length of 7, since a
  // plain literal would end at the NUL and lose the part under test.
  const Case cases[] = {
      {0, "imap", "tls", "error.validation.invalid_port"},
      // The host comes right after the port.
      {993, "imap", "tls", "error.validation.invalid_host", ""},
      {587, "smtp", "starttls", "error.validation.invalid_host", std::string("127.1\0x", 7)},
      {0, "smtp", "tls", "error.validation.invalid_port", ""},
      {993, "pop3", "ssl", "error.validation.invalid_host", "mx\r\n.test"},
      {65536, "smtp", "tls", "error.validation.invalid_port"},
      {-993, "imap", "tls", "error.validation.invalid_port"},
      {0, "pop3", "tls", "error.validation.invalid_port"},  // the port is checked first
      {993, "IMAP", "tls", "error.validation.unsupported_server_type"},
      {110, "pop3", "tls", "error.validation.unsupported_server_type"},
      {993, "", "tls", "error.validation.unsupported_server_type"},
      {465, "smtp", "ssl", "error.validation.unsupported_security"},
      {465, "smtp", "", "error.validation.unsupported_security"},
      {65535, "smtp", "STARTTLS", "error.validation.unsupported_security"},
      {1, "smtp", "none", "error.validation.unsupported_security"},
  };
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    // The fields are filled by position, and security comes before the server type here, the
    // reverse of their order in Case.
    models::TestConnectionRequest request{c.host, c.port, c.security, "alice", "pw", c.type};
    auto result = rt::block_on(runtime.executor(), test_connection(request));
    EXPECT_FALSE(result.success) << c.type << " " << c.port;
    EXPECT_EQ(result.message, c.key) << c.type << " " << c.port;
  }
}

TEST(ConnectionTestKeys, ImapFailureTexts) {
  struct Case {
    std::string text;
    std::string key;
  };
  // Shared prefixes do not decide the key: texts starting with imap_connect_failed end in four
  // different keys, depending on what follows. A timeout is found whatever its case. A NO that
  // reports a busy or unavailable server is a rejection, but one with AUTHENTICATIONFAILED means
  // bad credentials, which is also the answer for a text that matches nothing.
  const Case cases[] = {
      {"error.network.tls_failed: certificate verify failed", "error.network.tls_failed"},
      {"error.network.imap_connect_failed: timeout mx:993 stage=greeting elapsed_ms=30000",
       "error.network.imap_timeout"},
      {"error.network.IMAP_CONNECT_FAILED: TIMEOUT mx:993 stage=auth", "error.network.imap_timeout"},
      {"error.network.imap_connect_failed: mx:993 stage=tcp ip=127.0.0.1: Connection refused",
       "error.network.imap_connect_failed"},
      {"error.network.imap_connect_failed: failed to lookup address mx:993 stage=dns: not found",
       "error.network.imap_connect_failed"},
      {"error.network.greeting_failed: unexpected end of file", "error.network.imap_connect_failed"},
      {"error.network.imap_connect_failed: greeting bye: server shutting down", "error.network.imap_server_rejected"},
      {"error.network.imap_connect_failed: NO [UNAVAILABLE] Try again later", "error.network.imap_server_rejected"},
      {"error.network.imap_connect_failed: NO [INUSE] mailbox locked", "error.network.imap_server_rejected"},
      {"error.network.imap_connect_failed: NO Too many connections from your IP",
       "error.network.imap_server_rejected"},
      {"error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] Authentication failed.",
       "error.auth.invalid_credentials"},
      {"anything else", "error.auth.invalid_credentials"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_failure_key(c.text), c.key) << c.text;
  // The form blames the credentials for 535 but not for 534, 530 or 454, which
  // classify_smtp_failure does count as Auth. The two mappings differ and must not be merged.
  EXPECT_EQ(smtp_failure_key(535), "error.auth.invalid_credentials");
  for (auto code : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{534},
                    std::optional<std::uint16_t>{530}, std::optional<std::uint16_t>{454}})
    EXPECT_EQ(smtp_failure_key(code), "error.network.smtp_connect_failed");
}

TEST(ConnectionTestRequest, ReadsTheFormAndNamesWhatIsWrong) {
  auto json = nlohmann::json{{"host", "mx.test"},   {"port", 587},      {"security", "starttls"},
                             {"username", "alice"}, {"password", "pw"}, {"server_type", "smtp"}};
  models::TestConnectionRequest request;
  ASSERT_EQ(models::read_test_connection_request(json, request), std::nullopt);
  EXPECT_EQ(request.port, 587);
  EXPECT_EQ(request.server_type, "smtp");
  // The expected text has success before message, while a plain nlohmann::json object sorts its
  // keys, so the value to_json returns has to keep insertion order.
  EXPECT_EQ(to_json(TestConnectionResult{true, "k"}).dump(), R"({"success":true,"message":"k"})");

  struct Case {
    std::string key;
    nlohmann::json value;
  };
  // The large port is 2^64 - 1, which does not fit the signed 64-bit field and must be reported
  // instead of wrapping to -1.
  const Case broken[] = {{"port", "587"}, {"port", 5.5}, {"port", 18446744073709551615ull}, {"password", nullptr},
                         {"server_type", 1}};
  for (const auto& c : broken) {
    // Each case starts from a fresh copy of the good form, so the reason can name just the one
    // broken field.
    auto bad = json;
    bad[c.key] = c.value;
    auto reason = models::read_test_connection_request(bad, request);
    ASSERT_TRUE(reason.has_value()) << c.key;
    EXPECT_NE(reason->find(c.key), std::string::npos) << *reason;
  }
  auto missing = json;
  missing.erase("host");
  EXPECT_EQ(models::read_test_connection_request(missing, request), "missing field `host`");
  // A negative port is read as it is; the test itself refuses it.
  json["port"] = -1;
  EXPECT_EQ(models::read_test_connection_request(json, request), std::nullopt);
  EXPECT_EQ(request.port, -1);
}

}  // namespace
}  // namespace brimlet::account::connection_test

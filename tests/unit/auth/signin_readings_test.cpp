// Pure readings of the sign-in: the request records in both forms, the landing page's token message, the servers
// a password sign-in gives a new account (its IMAP security follows the port), the start-up defaults, and which
// stored address a typed one names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/oauth2_provider/token_message.h"
#include "commands/auth/login_plan.h"
#include "commands/auth/mail_defaults.h"
#include "commands/auth/requests.h"

namespace brimlet::commands::auth {
namespace {

using Json = nlohmann::json;
namespace models = brimlet::auth::models;

TEST(LoginRequest, ObjectAndArrayForms) {
  struct Case {
    const char* name;
    Json value;
    bool ok;
    const char* why_contains;
  };
  const std::vector<Case> cases = {
      {"object, extra keys ignored", {{"email", "a@b"}, {"password", "p"}, {"extra", 1}}, true, ""},
      {"reauth null is absent", {{"email", "a@b"}, {"password", "p"}, {"reauth", nullptr}}, true, ""},
      {"array of four", Json::array({"a@b", "p", true, "s"}), true, ""},
      {"array with nulls", Json::array({"a@b", "p", nullptr, nullptr}), true, ""},
      {"no password", {{"email", "a@b"}}, false, "missing field `password`"},
      {"password of the wrong type", {{"email", "a@b"}, {"password", 5}}, false, "`password`"},
      {"reauth as text", {{"email", "a@b"}, {"password", "p"}, {"reauth", "yes"}}, false, "`reauth`"},
      {"short array", Json::array({"a@b", "p"}), false, "invalid length"},
      {"not a record", "a@b", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = models::read_login_request(c.value);
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
    if (!read) {
      EXPECT_NE(read.error().find(c.why_contains), std::string::npos) << c.name << ": " << read.error();
    }
  }
  auto full = models::read_login_request(Json::array({"a@b", "", false, ""}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reauth, false);
  EXPECT_EQ(full->smtp_password, "");

  auto reauth = models::read_reauth_request(Json::array({"id-1", "pw", nullptr}));
  ASSERT_TRUE(reauth);
  EXPECT_EQ(reauth->account_id, "id-1");
  EXPECT_FALSE(reauth->smtp_password);
  EXPECT_FALSE(models::read_reauth_request(Json{{"password", "pw"}}));
}

TEST(LoginResult, MembersInTheirFixedOrder) {
  EXPECT_EQ(models::login_result("id", "a@b", "로그인 성공").dump(),
            R"({"success":true,"account_id":"id","email":"a@b","message":"로그인 성공"})");
}

TEST(LoginServers, SecurityFollowsThePortAndSmtpStaysOnTheImapHost) {
  const MailDefaults builtin = mail_defaults_from(std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string want_host;
    std::int64_t want_port;
    const char* want_security;
  };
  const std::vector<Case> cases = {
      {"nothing provisioned", std::nullopt, std::nullopt, std::string(kDefaultMailHost), 993, "tls"},
      {"plain port 143 gets STARTTLS", "imap.corp.test", 143, "imap.corp.test", 143, "starttls"},
      {"only a port", std::nullopt, 143, std::string(kDefaultMailHost), 143, "starttls"},
      {"implicit TLS", "imap.corp.test", 993, "imap.corp.test", 993, "tls"},
  };
  for (const auto& c : cases) {
    brimlet::auth::models::CheckEmailResult config;
    config.server_host = c.host;
    config.server_port = c.port;
    config.smtp_host = "smtp.elsewhere.test";  // not used by the password sign-in
    config.smtp_port = 587;
    const auto s = login_servers(config, builtin);
    EXPECT_EQ(s.imap_host, c.want_host) << c.name;
    EXPECT_EQ(s.imap_port, c.want_port) << c.name;
    EXPECT_EQ(s.imap_security, c.want_security) << c.name;
    EXPECT_EQ(s.smtp_host, c.want_host) << c.name;
    EXPECT_EQ(s.smtp_port, 465) << c.name;
    EXPECT_EQ(s.smtp_security, "tls") << c.name;
  }
}

TEST(MailDefaults, BuiltInValuesAndOverrides) {
  auto builtin = mail_defaults_from(std::nullopt, std::nullopt);
  EXPECT_EQ(builtin.host, kDefaultMailHost);
  EXPECT_EQ(builtin.smtp_port, 465);
  auto overridden = mail_defaults_from("127.0.0.1", "10465");
  EXPECT_EQ(overridden.host, "127.0.0.1");
  EXPECT_EQ(overridden.smtp_port, 10465);
  for (const char* bad : {"0", "70000", "465x", "-1", ""})
    EXPECT_EQ(mail_defaults_from(std::nullopt, std::string(bad)).smtp_port, 465) << bad;
}

TEST(SameAddress, AsciiCaseOnly) {
  EXPECT_TRUE(same_address("Boss@Corp.TEST", "boss@corp.test"));
  EXPECT_FALSE(same_address("jürgen@corp.test", "jÜrgen@corp.test"));
  EXPECT_TRUE(same_address("jürgen@corp.test", "jürgen@corp.test"));
  EXPECT_FALSE(same_address("a@corp.test", "a@corp.tes"));
  EXPECT_EQ(display_name_of("boss@corp.test"), "boss");
  EXPECT_EQ(display_name_of("no-at-sign"), "no-at-sign");
}

TEST(TokenMessage, ReadsWhatTheLandingPageSends) {
  namespace p = brimlet::auth::oauth2_provider;
  std::string why;
  auto minimal = p::read_token_message(R"({"params":{"accessToken":"t","email":"a@b"}})", why);
  ASSERT_TRUE(minimal) << why;
  ASSERT_TRUE(minimal->params);
  EXPECT_EQ(minimal->params->access_token, "t");
  EXPECT_FALSE(minimal->params->workspace_id);
  EXPECT_FALSE(minimal->params->quorvane);
  EXPECT_TRUE(minimal->params->expires_on.is_null());

  auto full = p::read_token_message(
      R"({"result":1,"function":"f","params":{"workspace_id":null,"expires_on":"2030","quorvane":{"accessToken":"q"}}})", why);
  ASSERT_TRUE(full) << why;
  EXPECT_EQ(full->result, 1);
  EXPECT_EQ(full->params->expires_on, "2030");
  EXPECT_EQ(full->params->quorvane->access_token, "q");
  auto numeric = p::read_token_message(R"({"params":{"expires_on":1900000000,"workspace_id":7}})", why);
  ASSERT_TRUE(numeric) << why;
  EXPECT_EQ(numeric->params->expires_on, 1900000000);
  EXPECT_EQ(numeric->params->workspace_id, 7);

  struct Refusal {
    const char* text;
    const char* why_contains;
  };
  const std::vector<Refusal> refusals = {
      {R"({"params":{"workspace_id":"7"}})", "workspace_id"},
      {R"({"params":{"workspace_id":1.5}})", "workspace_id"},
      {R"({"params":{"workspace_id":18446744073709551615}})", "workspace_id"},
      {R"({"params":{"email":"a","email":"b"}})", "duplicate field `email`"},
      {R"({"params":{"accessToken":5}})", "accessToken"},
      {R"({"params":[]})", "params"},
      {R"([])", "invalid type"},
      {R"({"params":)", "syntax error at byte 11"},
  };
  for (const auto& r : refusals) {
    why.clear();
    EXPECT_FALSE(p::read_token_message(r.text, why)) << r.text;
    EXPECT_NE(why.find(r.why_contains), std::string::npos) << r.text << ": " << why;
  }
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(p::read_token_message(deep, why));
  EXPECT_NE(why.find("nesting"), std::string::npos) << why;
}

}  // namespace
}  // namespace brimlet::commands::auth

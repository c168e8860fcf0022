// The messenger sign-in as the user meets it: `brimlet call start_parleva_login` against the fake suite (PKCE
// authorize, pass-zero status, token exchange, user) and the fake backend (provisioning, registration). The code
// arrives once by the status poll and once by a second launch carrying the app's deep link.
#include <gtest/gtest.h>

#include <chrono>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kParlevaMachine = "parleva-ipc-machine";
constexpr const char* kEmail = "parleva-user@corp.test";

class ParlevaSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    account::credential::testing::reset_key_for_tests(std::string(kParlevaMachine));
    SandboxOptions o{.prefix = "brimlet-parleva", .machine = kParlevaMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_QUORVANE_OAUTH_URL"] = fake.origin() + "/suite";
    o.env["BRIMLET_OPEN_URL_LOG"] = (std::filesystem::temp_directory_path() / ("parleva-links-" + std::to_string(::getpid()))).string();
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    // Mail servers that refuse at once: the first synchronisation after the sign-in fails quietly.
    fake.set_appconfig(kEmail, Json::array({{{"appconfig_id", 3}, {"AppServiceHosts", "127.0.0.1"},
                                             {"AppServicePort", 1}}}));
  }

  Json flows() const { return fake.control("GET", "/__fake/suite")["flows"]; }

  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  void expect_signed_in(const Called& answer) {
    ASSERT_EQ(answer.code, 0) << answer.value.dump() << "\n" << read_file(sandbox->log_file());
    EXPECT_EQ(answer.value["success"], true);
    EXPECT_EQ(answer.value["email"], kEmail);
    EXPECT_EQ(answer.value["message"], "Parleva 로그인 성공");
    const std::string id = answer.value["account_id"];
    EXPECT_EQ(scalar_of("SELECT provider || '|' || auth_type || '|' || is_main FROM accounts WHERE id = '" + id + "'"),
              "quorvane|oauth2|1");
    EXPECT_EQ(scalar_of("SELECT service || '|' || provider || '|' || scope || '|' || token_type || '|' || "
                        "(refresh_token IS NOT NULL) FROM oauth_tokens WHERE account_id = '" + id +
                        "' AND service = 'quorvane'"),
              "quorvane|quorvane|web|Bearer|1");
    EXPECT_EQ(scalar_of("SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'oauthIdp'"),
              "\"parleva\"");
    // The exchange proved the verifier against the challenge the authorize request carried.
    auto token = fake.journal_for("/suite/oauth/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].status, 200) << token[0].error;
  }

  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
};

TEST_F(ParlevaSignIn, SignsInWhenTheStatusPollReportsTheCode) {
  fake.configure({{"suite_complete_after", 1}});
  auto answer = call(*sandbox, "start_parleva_login", Json::object());
  expect_signed_in(answer);
  auto authorize = fake.journal_for("/suite/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_NE(authorize[0].query.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(authorize[0].query.find("redirect_uri=brimlet://auth"), std::string::npos) << authorize[0].query;
  EXPECT_GE(fake.journal_for("/suite/oauth/pass-zero/status").size(), 2u);

  // A second first sign-in is refused before anything is sent to the suite.
  fake.clear_journal();
  auto again = call(*sandbox, "start_parleva_login", {{"reauth", nullptr}});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.value["message"], "error.account.main_exists") << again.value.dump();
  EXPECT_TRUE(fake.journal_for("/suite/oauth/authorize").empty());
}

TEST_F(ParlevaSignIn, SignsInWhenASecondLaunchBringsTheDeepLink) {
  Process waiting(*sandbox, {"call", "start_parleva_login", "{}"}, "signin");
  ASSERT_TRUE(eventually([&] { return !flows().empty(); }, 20s, 50ms));
  const Json flow = flows()[0];
  // The poller is running (the status stays pending); the deep link is the road that wins.
  ASSERT_TRUE(eventually([&] { return !fake.journal_for("/suite/oauth/pass-zero/status").empty(); }, 20s, 50ms));
  const std::string link = "brimlet://auth?code=" + flow["code"].get<std::string>() +
                           "&state=" + flow["state"].get<std::string>();
  auto second = run(*sandbox, {link});
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_EQ(waiting.wait(30s), 0) << waiting.err() << "\n" << read_file(sandbox->log_file());
  Called answer{0, Json::parse(waiting.out())};
  expect_signed_in(answer);

  // The flow's entry went with it: the same link again reaches nobody and the suite sees no second exchange.
  auto late = run(*sandbox, {link});
  EXPECT_EQ(late.code, 0);
  EXPECT_EQ(fake.journal_for("/suite/oauth/token").size(), 1u);
}

TEST_F(ParlevaSignIn, ADeepLinkWithAnErrorEndsTheSignIn) {
  Process waiting(*sandbox, {"call", "start_parleva_login", "{}"}, "signin");
  ASSERT_TRUE(eventually([&] { return !flows().empty(); }, 20s, 50ms));
  const std::string state = flows()[0]["state"];
  ASSERT_EQ(run(*sandbox, {"brimlet://auth?error=access_denied&state=" + state}).code, 0);
  ASSERT_EQ(waiting.wait(30s), 1);
  auto error = Json::parse(waiting.err());
  EXPECT_EQ(error["message"], "error.auth.oauth_callback_failed");
  EXPECT_EQ(error["detail"], "authorize error: access_denied");
  EXPECT_TRUE(fake.journal_for("/suite/oauth/token").empty());
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM accounts"), "0");
}

TEST_F(ParlevaSignIn, AMisbehavingSuiteEndsTheSignInWithItsDetail) {
  struct Case {
    const char* name;
    const char* path;
    FakeAnswer answer;
    const char* key;
    const char* detail;
  } cases[] = {
      {"no Location", "/suite/oauth/authorize", {.status = 302}, "error.auth.oauth_callback_failed", "authorize 302 Location 누락"},
      {"http Location", "/suite/oauth/authorize", {.status = 302, .headers = {{"Location", "http://w.example/wait?launch_id=L1"}}},
       "error.auth.oauth_callback_failed", "대기 페이지 URL 거부: 스킴 불일치 (기대=https, 실제=http)"},
      {"no launch_id", "/suite/oauth/authorize", {.status = 302, .headers = {{"Location", "https://w.example/wait"}}},
       "error.auth.oauth_callback_failed", "launch_id 추출 실패"},
      {"token without access_token", "/suite/oauth/token", {.status = 200, .json = Json{{"token_type", "Bearer"}}},
       "error.auth.token_parse_failed", "missing field `access_token`"},
  };
  fake.configure({{"suite_complete_after", 0}});
  for (auto& c : cases) {
    fake.clear_scripts();
    fake.script(c.path, {c.answer});
    auto answer = call(*sandbox, "start_parleva_login", Json::object());
    EXPECT_EQ(answer.code, 1) << c.name;
    EXPECT_EQ(answer.value["message"], c.key) << c.name << " " << answer.value.dump();
    EXPECT_EQ(answer.value["detail"], c.detail) << c.name;
  }
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM accounts"), "0");
}

TEST_F(ParlevaSignIn, AnMfaStepKeepsPollingUntilTheCodeComes) {
  fake.configure({{"suite_steps", Json::array({"mfa_required"})}, {"suite_complete_after", 0}});
  auto answer = call(*sandbox, "start_parleva_login", Json::object());
  expect_signed_in(answer);
  EXPECT_NE(read_file(sandbox->log_file()).find("mfa_required — 대기 창이 그대로 단계를 이어받는다"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::testing

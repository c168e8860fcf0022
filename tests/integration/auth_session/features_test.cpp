// Workspace features and the server-side IMAP verification: strict readings of both answers, the features over a
// dedicated client against the fake, and the fake's IMAP verification against Dovecot.
#include <gtest/gtest.h>

#include "auth/api_client.h"
#include "auth/workspace_config.h"
#include "integration/auth_session/session_env.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
namespace wc = auth::workspace_config;

// Each body is either refused or turned into the feature object, which is compared as dumped text,
// so the order of the members counts as well as their values.
TEST(WorkspaceAnswer, StrictReadingAndTheFeatureObject) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the answer's dump, or "parse" for a parse failure
  };
  // The four pages are expected to be on in each accepted case, even where can_use_email is false.
  const std::string all_pages = R"("pages":{"email":true,"contacts":true,"calendar":true,"todo":true})";
  // Absent flags read as false, and "dustveil" is true only in the case whose spam_folder is true:
  // an empty object or a null folder gives false. Nothing is coerced, so the text "true" fails the
  // parse, as do a missing code and a repeated key. Whitespace after the document is accepted,
  // other text is not.
  const std::vector<Case> cases = {
      {"mail on", R"({"code":200,"data":{"config":{"enable_brimlet":true}}})",
       R"({"can_use_email":true,)" + all_pages + R"(,"enable_orgchart":false,"shared_contacts":false,"dustveil":false})"},
      {"empty config", R"({"code":200,"data":{"config":{}}})",
       R"({"can_use_email":false,)" + all_pages + R"(,"enable_orgchart":false,"shared_contacts":false,"dustveil":false})"},
      {"dustveil empty", R"({"code":0,"data":{"config":{"dustveil":{}}}})",
       R"({"can_use_email":false,)" + all_pages + R"(,"enable_orgchart":false,"shared_contacts":false,"dustveil":false})"},
      {"dustveil null folder", R"({"code":0,"data":{"config":{"dustveil":{"spam_folder":null}}}})",
       R"({"can_use_email":false,)" + all_pages + R"(,"enable_orgchart":false,"shared_contacts":false,"dustveil":false})"},
      {"everything", R"({"code":0,"data":{"config":{"enable_brimlet":true,"enable_org_chart":true,"shared_contacts":true,"dustveil":{"spam_folder":true}}}})",
       R"({"can_use_email":true,)" + all_pages + R"(,"enable_orgchart":true,"shared_contacts":true,"dustveil":true})"},
      {"text true", R"({"code":200,"data":{"config":{"enable_org_chart":"true"}}})", "parse"},
      {"no code", R"({"data":{"config":{}}})", "parse"},
      {"duplicate", R"({"code":1,"code":2,"data":{"config":{}}})", "parse"},
      {"trailing garbage", R"({"code":1,"data":{"config":{}}} x)", "parse"},
      {"trailing blank", "{\"code\":1,\"data\":{\"config\":{}}} \n", R"({"can_use_email":false,)" + all_pages +
                                                                    R"(,"enable_orgchart":false,"shared_contacts":false,"dustveil":false})"},
  };
  for (const auto& c : cases) {
    auto parsed = wc::parse_workspace_response(c.body);
    if (c.want == "parse") {
      EXPECT_FALSE(parsed) << c.name;
    } else {
      // The assertion leaves the test on a failed parse, because the next line dereferences the
      // result.
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(wc::app_features_answer(*parsed).dump(), c.want) << c.name;
    }
  }
}

TEST(VerifyImapAnswer, StrictReading) {
  using auth::api_client::parse_verify_imap_response;
  EXPECT_EQ(parse_verify_imap_response(R"({"code":200})")->code, 200);
  // A null message reads the same as an absent one, and the next line shows that the code may be
  // absent too, unlike in the workspace answer.
  EXPECT_FALSE(parse_verify_imap_response(R"({"code":200,"message":null})")->message);
  EXPECT_FALSE(parse_verify_imap_response(R"({})")->code);
  // 1e20 is valid JSON but too large for a 64-bit integer, so it is refused along with wrong
  // types, a repeated key and text that is not JSON.
  for (const char* bad : {R"({"code":"200"})", R"({"code":1,"code":2})", R"({"message":5})", "OK", R"({"code":1e20})"}) {
    EXPECT_FALSE(parse_verify_imap_response(bad)) << bad;
  }
}

// Sets up a main account whose applied configuration names workspace 42, and a sub account on
// another domain. Only the sub account gets a stored token pair, which the tests below depend on.
class Features : public SessionTest {
 protected:
  Features() {
    add_account("main-1", "boss@corp.test", true, "quorvane", "2026-01-01T00:00:00Z");
    add_account("sub-1", "me@other.test", false, "imap", "2026-01-02T00:00:00Z");
    pair = fake().issue_tokens("me@other.test");
    store_pair("sub-1", pair.access, pair.refresh);
    exec("INSERT INTO app_configs (id, email, appconfig_id, workspace_id, is_applied, raw_json, fetched_at) VALUES "
         "('cfg', 'boss@corp.test', 5, 42, 1, '{}', 't')");
  }
  FakeTokens pair;
};

TEST_F(Features, SubAccountUsesTheMainWorkspaceAndItsOwnToken) {
  fake().set_workspace("42", Json{{"enable_brimlet", true}, {"dustveil", {{"spam_folder", true}}}});
  auto features = run(wc::get_app_features(pool, "sub-1"));
  ASSERT_TRUE(features) << features.error().text();
  EXPECT_EQ((*features)["can_use_email"], true);
  EXPECT_EQ((*features)["dustveil"], true);
  auto sent = fake().journal_for("/v1/provisioning/workspace");
  ASSERT_EQ(sent.size(), 1u);
  // The workspace comes from the main account's configuration, but the token sent is the sub
  // account's own.
  EXPECT_EQ(sent[0].header("authorization"), std::optional<std::string>("JWT " + pair.access));
  // The id goes out as the text "42", although the row was inserted with the number 42.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"workspace_id", "42"}}));
}

TEST_F(Features, FailuresAreTextKeys) {
  EXPECT_EQ(run(wc::get_app_features(pool, "nobody")).error().text(), "app_features.account_not_found");
  // The main account exists but the fixture stored no tokens for it, so this fails at the token
  // and not at the account.
  EXPECT_EQ(run(wc::get_app_features(pool, "main-1")).error().text(), "app_features.token_not_found");
  fake().script("/v1/provisioning/workspace", {{.status = 500, .times = 0}});
  EXPECT_EQ(run(wc::get_app_features(pool, "sub-1")).error().text(),
            "app_features.http_failed: HTTP 500 Internal Server Error");
  // The count covers all calls so far, so it also shows that the two failures before the HTTP 500
  // sent no request.
  EXPECT_EQ(fake().journal_for("/v1/provisioning/workspace").size(), 1u);  // no retry
  fake().clear_scripts();
  fake().script("/v1/provisioning/workspace", {{.status = 401}});
  EXPECT_EQ(run(wc::get_app_features(pool, "sub-1")).error().text(), "app_features.unauthorized");
  // The row still has is_applied set; the missing workspace id alone is enough for the
  // configuration to count as not applied.
  exec("UPDATE app_configs SET workspace_id = NULL");
  EXPECT_EQ(run(wc::get_app_features(pool, "sub-1")).error().text(), "app_features.workspace_config_not_applied");
}

// The lower bound shows that the call really waited for its limit instead of failing early; the
// upper one leaves about three seconds for scheduling and cleanup.
TEST_F(Features, TheTenSecondLimitHolds) {
  fake().script("/v1/provisioning/workspace", {{.hang = true}});
  const auto start = std::chrono::steady_clock::now();
  auto features = run(wc::get_app_features(pool, "sub-1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(features);
  // Only the key is compared, because the text after it describes the transport failure.
  EXPECT_TRUE(features.error().text().starts_with("app_features.http_failed: ")) << features.error().text();
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(13));
}

// Uses the plain session fixture, since the credentials are passed in directly and no stored
// account is needed.
TEST_F(SessionTest, VerifyImapAgainstDovecot) {
  auto peers = mail_peers();
  if (!peers) GTEST_SKIP() << "the mail_peers fixture is not running";
  auto ok = run(auth::api_client::verify_imap(client(), "alice", "alicepw", peers->imap_host, peers->imap_port));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
  auto wrong = run(auth::api_client::verify_imap(client(), "alice", "not-the-password", peers->imap_host,
                                                 peers->imap_port));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, error::ErrorCode::auth);
  EXPECT_EQ(wrong.error().message, "error.auth.invalid_credentials");
  // The refused password also comes back with HTTP 200, so the client has to recognise it from the
  // body of the answer and not from the status.
  for (const auto& r : fake().journal_for("/v1/auth/verifying/imap")) EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace brimlet::testing

// The backend session and the organisation's configuration over the IPC socket of a running instance pointed at
// the fake backend: provisioning configurations and the policy, registration with the sealed payload the fake
// opens, renewal and expiry of the backend pair, and the mends (one registration of an account at a time, a
// refresh token kept when a re-registration omits it, a key version that stays in its segment).
#include <gtest/gtest.h>

#include <thread>

#include "account/credential.h"
#include "integration/auth_session/session_env.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Registrations must carry this name as their `deviceUUID`.
constexpr const char* kMachine = "session-ipc-machine";
constexpr const char* kEmail = "boss@corp.test";

// Each test drives a separate running instance through commands, and observes it from three sides:
// a second process that prints the events, the instance's database, and the journal of the fake
// backend.
class SessionIpc : public MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // A skip in the base class returns only from the base `SetUp`, so it has to be checked here
    // before anything is started.
    if (IsSkipped()) return;
    fake().reset();
    sandbox.emplace(password_sign_in_sandbox(fake(), peers, "brimlet-session", kMachine));
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    // Events sent before the subscription stands would be lost, so no test may act earlier.
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  // The user signs in with the password of their mail server (a Dovecot user of the peers) through the fake
  // backend, which provisions the address with configuration 10 of workspace 42, and ends the onboarding; what the
  // test counts of the backend's traffic starts once the sign-in has ended.
  void start_with_main_account() {
    // The sign-in has to create the first account, which the tests then use as the main one
    // through `main_id`.
    ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
    const Json entry{{"appconfig_id", 10},
                     {"workspace_id", 42},
                     {"AppServiceHosts", "127.0.0.1"},
                     {"AppServicePort", peers.imaps_port}};
    main_id = sign_in_with_password(*sandbox, fake(), *events, kEmail, "mailpw", entry);
    ASSERT_FALSE(main_id.empty());
    // The onboarding's last step; until then the account is left out of the credential status.
    const Json done{{"scope", "account:" + main_id}, {"key", "onboardingPending"}, {"value", false}};
    auto confirmed = call(*sandbox, "set_setting", done);
    ASSERT_EQ(confirmed.code, 0) << confirmed.value.dump();
    fake().clear_journal();
  }

  // Configuration 10 comes first and switches the calendar off; configuration 20 says nothing
  // about it. The policy test relies on this difference when it changes the applied one.
  void provision() {
    fake().set_appconfig(kEmail, Json::array({{{"appconfig_id", 10}, {"workspace_id", 42}, {"AllowCalendarSync", false}},
                                              {{"appconfig_id", 20}}}));
    auto refreshed = call(*sandbox, "refresh_app_config", {{"email", kEmail}});
    ASSERT_EQ(refreshed.code, 0) << refreshed.value.dump();
  }

  // Counts over everything printed since the process started, and the payload must match exactly.
  // A test that expects a new event therefore takes the count beforehand and waits for it to grow.
  int event_count(const std::string& name, const Json& payload) const {
    int n = 0;
    for (const auto& parsed : testing::event_lines(*events))
      n += parsed.value("event", "") == name && parsed.value("payload", Json()) == payload;
    return n;
  }
  // Events come from another process, so they may show up some time after the command has
  // returned. This suits only events that have not occurred earlier in the test.
  bool heard(const std::string& name, const Json& payload) const {
    return eventually([&] { return event_count(name, payload) > 0; }, 10s);
  }

  std::string stored_token(const std::string& column) {
    auto conn = open_app_db(*sandbox, 5000ms);
    auto text = scalar(conn, "SELECT " + column + " FROM oauth_tokens WHERE account_id = '" + main_id +
                                 "' AND service = 'rework'");
    if (text == "<none>") return text;
    return account::credential::decrypt_or_legacy(text).value_or("undecryptable");
  }

  std::vector<FakeRequest> registrations() const { return fake().journal_for("/v1/auth/register/" + fake().key_version()); }

  // Members are destroyed in reverse order, so both processes go before the sandbox they run in.
  std::optional<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string main_id;  // the signed-in account's
};

TEST_F(SessionIpc, ProvisioningConfigurationsAndThePolicy) {
  // Before any sign-in nothing is provisioned; the records keep their member order up to the client's output.
  auto before = call_text(*sandbox, "get_app_policy", Json::object());
  // The text is compared, not the parsed value, because `Json` sorts its members and would hide a
  // changed order. Before sign-in the defaults allow every sync kind, and `resolved` is false.
  EXPECT_EQ(before.text, R"({"multiple_accounts":false,"email_sync":true,"calendar_sync":true,"contacts_sync":true,)"
                         R"("tasks_sync":true,"resolved":false})");
  start_with_main_account();
  const Json changed{{"account_id", nullptr}};
  // The sign-in may already have caused this event, so only an increase over this count shows that
  // `provision` caused one.
  const int told = event_count("db:appconfig_changed", changed);
  provision();
  EXPECT_TRUE(eventually([&] { return event_count("db:appconfig_changed", changed) > told; }, 10s));

  auto listed = call(*sandbox, "list_app_configs", {{"email", kEmail}});
  ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
  // The list keeps the order of provisioning, and the first configuration is the applied one.
  EXPECT_EQ(listed.value[0]["appconfig_id"], 10);
  EXPECT_EQ(listed.value[0]["is_applied"], true);
  EXPECT_EQ(listed.value[0]["workspace_id"], 42);
  EXPECT_EQ(listed.value[1]["appconfig_id"], 20);
  EXPECT_EQ(call(*sandbox, "get_cached_app_config", {{"email", kEmail}}).value["appconfig_id"], 10);
  // The lookup distinguishes upper and lower case: the same address in another spelling finds
  // nothing and gives null, not an error.
  EXPECT_EQ(call(*sandbox, "get_cached_app_config", {{"email", "Boss@Corp.test"}}).value, Json());
  const std::vector<std::string> config_fields{"id", "email", "appconfig_id", "workspace_id", "is_applied",
                                               "app_authentication_method", "app_email_service_provider",
                                               "app_service_hosts", "app_service_port",
                                               "app_enterprise_server_addr", "user_signature", "fetched_at", "raw"};
  auto listed_text = call_text(*sandbox, "list_app_configs", {{"email", kEmail}});
  // `ordered_json` keeps the members in the order of the text. Parsing without exceptions turns
  // bad text into a discarded value, which then fails the array check and prints the output.
  auto entries = nlohmann::ordered_json::parse(listed_text.text, nullptr, false);
  ASSERT_TRUE(entries.is_array() && entries.size() == 2u) << listed_text.text;
  for (const auto& entry : entries) EXPECT_EQ(member_names(entry.dump()), config_fields) << listed_text.text;
  auto cached_text = call_text(*sandbox, "get_cached_app_config", {{"email", kEmail}});
  EXPECT_EQ(member_names(cached_text.text), config_fields) << cached_text.text;

  auto policy = call(*sandbox, "get_app_policy", Json::object()).value;
  // The applied configuration 10 forbids the calendar; the other kinds stay allowed.
  EXPECT_EQ(policy["calendar_sync"], false);
  EXPECT_EQ(policy["email_sync"], true);
  EXPECT_EQ(policy["resolved"], true);

  // Applying configuration 20 takes effect at once: the cached record changes, and the calendar is
  // allowed again because that configuration does not mention it.
  EXPECT_EQ(call(*sandbox, "set_applied_app_config", {{"email", kEmail}, {"appconfigId", 20}}).value, Json());
  EXPECT_EQ(call(*sandbox, "get_cached_app_config", {{"email", kEmail}}).value["appconfig_id"], 20);
  EXPECT_EQ(call(*sandbox, "get_app_policy", Json::object()).value["calendar_sync"], true);
  // Only a configuration already provisioned for the address can be applied; 99 is not among them.
  auto missing = call(*sandbox, "set_applied_app_config", {{"email", kEmail}, {"appconfigId", 99}});
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.value["code"], "NOT_FOUND");
  EXPECT_EQ(missing.value["message"], "error.appconfig.not_found");

  // A 404 for an address reaches the user as an address of the wrong kind, not as a network or
  // server failure.
  fake().refuse_appconfig("nobody@corp.test", 404, "no such user");
  auto refused = call(*sandbox, "refresh_app_config", {{"email", "nobody@corp.test"}});
  EXPECT_EQ(refused.value["message"], "error.auth.not_quorvane") << refused.value.dump();
}

// One account goes through the whole life of a pair: registered again, used for the features,
// renewed, and then expired. The steps build on each other, since each works with the pair the one
// before it stored.
TEST_F(SessionIpc, RegistrationRenewalAndExpiry) {
  start_with_main_account();
  provision();
  const int restored = event_count("auth:rework_restored", Json(main_id));  // the sign-in's registration
  auto registered = call(*sandbox, "register_account_cmd", {{"accountId", main_id}});
  ASSERT_EQ(registered.code, 0) << registered.value.dump();
  EXPECT_EQ(registered.value, Json());
  EXPECT_TRUE(eventually([&] { return event_count("auth:rework_restored", Json(main_id)) > restored; }, 10s));

  auto sent = registrations();
  // The journal was cleared after the sign-in, so the one entry is the command's own registration.
  ASSERT_EQ(sent.size(), 1u);
  // The sealed envelope goes out with its members in the order the backend reads them.
  EXPECT_EQ(member_names(sent[0].body), (std::vector<std::string>{"d", "k", "i", "s"})) << sent[0].body;
  // This is the content after the fake has opened the envelope. It joins the sign-in's password
  // and server with the ids of the applied configuration, 10 and 42.
  const Json& payload = sent[0].payload;
  EXPECT_EQ(payload["email"], kEmail);
  EXPECT_EQ(payload["password"], "mailpw");
  EXPECT_EQ(payload["ewsURI"], "127.0.0.1");
  EXPECT_EQ(payload["deviceUUID"], kMachine);
  EXPECT_EQ(payload["authType"], "BasicAuth");
  EXPECT_EQ(payload["provider"], "Imap");
  EXPECT_EQ(payload["protocol"], "imap");
  EXPECT_EQ(payload["appConfigId"], 10);
  EXPECT_EQ(payload["workspaceId"], 42);
  // The digest the sign-in's registration was answered with goes back to the backend.
  const auto digest = call(*sandbox, "get_setting", {{"scope", "account:" + main_id}, {"key", "connection_digest"}});
  ASSERT_TRUE(digest.value.is_string()) << digest.value.dump();
  EXPECT_EQ(payload.value("connectionDigest", Json()), digest.value);
  // The stored token is compared with what the fake issued for this very request, which rules out
  // the pair left by the sign-in.
  EXPECT_EQ(stored_token("access_token"), sent[0].issued["access"]);

  // With the pair stored, the workspace's features; their members reach the client in their fixed order.
  fake().set_workspace("42", Json{{"enable_brimlet", true}, {"shared_contacts", true}});
  auto features = call_text(*sandbox, "get_app_features", {{"accountId", main_id}});
  EXPECT_EQ(features.code, 0) << features.text;
  // The text is compared so that the member order counts. Only `shared_contacts` follows from the
  // workspace set above; `enable_brimlet` does not appear under its own name.
  EXPECT_EQ(features.text, R"({"can_use_email":true,"pages":{"email":true,"contacts":true,"calendar":true,)"
                           R"("todo":true},"enable_orgchart":false,"shared_contacts":true,"dustveil":false})");
  // A failure is an error of the vocabulary under the command's own key, never the layer's text.
  EXPECT_EQ(call(*sandbox, "get_app_features", {{"accountId", "nobody"}}).value,
            (Json{{"code", "NOT_FOUND"}, {"message", "error.app_features.account_not_found"}}));

  auto status = call(*sandbox, "rework_credential_status", Json::object());
  EXPECT_EQ(status.value, Json::array({{{"account_id", main_id}, {"present", true}}}));

  EXPECT_EQ(call(*sandbox, "refresh_rework_token_cmd", {{"accountId", main_id}}).value, Json());
  // The renewal must have replaced the token of the registration, and not merely have reported
  // success.
  EXPECT_NE(stored_token("access_token"), sent[0].issued["access"]);

  // The refresh token is read again here because the renewal has replaced the registered one;
  // ending the older token would not touch the stored pair.
  fake().kill_refresh(stored_token("refresh_token"));
  auto expired = call(*sandbox, "refresh_rework_token_cmd", {{"accountId", main_id}});
  EXPECT_NE(expired.code, 0);
  EXPECT_EQ(expired.value["code"], "AUTH");
  EXPECT_EQ(expired.value["message"], "error.platform.auth.expired");
  EXPECT_TRUE(heard("auth:rework_expired", Json(main_id)));
  // The account stays in the list with `present` false, so a client can tell an expired session
  // from an account that does not exist.
  EXPECT_EQ(call(*sandbox, "rework_credential_status", Json::object()).value,
            Json::array({{{"account_id", main_id}, {"present", false}}}));

  // An account that is not there is the caller's mistake, not a fault of the store.
  auto unknown = call(*sandbox, "register_account_cmd", {{"accountId", "nobody"}});
  EXPECT_NE(unknown.code, 0);
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));
}

TEST_F(SessionIpc, RegistrationsOfOneAccountNeverOverlapAndTheLastPairIsStored) {
  start_with_main_account();
  provision();
  // Each registration takes at least 600 ms, so two commands sent together would overlap at the
  // backend if nothing held the second one back. The answer has no limit, as both need it.
  fake().script(FakeMatch{.method = "POST", .path = "/v1/auth/register/*"}, {{.delay = 600ms, .times = 0}});
  Called first{}, second{};
  // `call` blocks until the instance answers, so each command needs its own thread. Both results
  // are read only after the joins.
  std::thread a([&] { first = call(*sandbox, "register_account_cmd", {{"accountId", main_id}}); });
  std::thread b([&] { second = call(*sandbox, "register_account_cmd", {{"accountId", main_id}}); });
  a.join();
  b.join();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  ASSERT_EQ(second.code, 0) << second.value.dump();
  auto sent = registrations();
  // The second command is queued, not merged with the first: each one sends its own registration,
  // unlike concurrent renewals, which share a single mutation.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(fake().max_in_flight(), 1);
  // The two are ordered by their end times, so the test does not depend on the order of the
  // journal or on which thread came first.
  const auto& later = sent[0].ended > sent[1].ended ? sent[0] : sent[1];
  const auto& earlier = sent[0].ended > sent[1].ended ? sent[1] : sent[0];
  EXPECT_GE(later.started, earlier.ended);
  // Both halves must come from the later registration; a mix of the two pairs, or the earlier one
  // written last, would fail here.
  EXPECT_EQ(stored_token("access_token"), later.issued["access"]);
  EXPECT_EQ(stored_token("refresh_token"), later.issued["refresh"]);
}

TEST_F(SessionIpc, ReRegistrationWithoutRefreshTokenCanStillRenew) {
  start_with_main_account();
  provision();
  ASSERT_EQ(call(*sandbox, "register_account_cmd", {{"accountId", main_id}}).code, 0);
  // This first registration supplies the refresh token that has to survive the next one.
  const std::string kept = stored_token("refresh_token");
  // The fake issues a real access token for the bare answer, of which only the access half is
  // sent; the refresh half is left out on purpose.
  const auto bare = fake().issue_tokens(kEmail);
  fake().script(FakeMatch{.method = "POST", .path = "/v1/auth/register/*"},
                {{.status = 200, .json = Json{{"code", 200}, {"data", {{"pAccessToken", bare.access}}}}}});
  ASSERT_EQ(call(*sandbox, "register_account_cmd", {{"accountId", main_id}}).code, 0);
  EXPECT_EQ(stored_token("access_token"), bare.access);
  EXPECT_EQ(stored_token("refresh_token"), kept);
  // The stored pair now combines a new access token with an older refresh token. The renewal shows
  // that the backend still accepts that combination.
  auto renewed = call(*sandbox, "refresh_rework_token_cmd", {{"accountId", main_id}});
  EXPECT_EQ(renewed.code, 0) << renewed.value.dump();
}

TEST_F(SessionIpc, RefusedRegistrationAnswersAndAKeyVersionThatStaysInItsSegment) {
  start_with_main_account();
  provision();
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string key;
  };
  // The first two cases come with status 200, so the body decides: one lacks the access token and
  // the other cannot be parsed. The third is refused by its status.
  const std::vector<Case> cases = {
      {"no access token", {.status = 200, .json = Json{{"code", 200}, {"data", {{"pRefreshToken", "r"}}}}},
       "error.rework.no_access_token"},
      {"not JSON", {.status = 200, .body = std::string("OK")}, "error.rework.register_parse"},
      {"401", {.status = 401, .json = Json{{"code", 401}, {"message", "no"}}}, "error.rework.register_failed"},
  };
  // The pair the sign-in's registration stored, which no refused registration may replace or drop.
  const std::string signed_in = stored_token("access_token");
  ASSERT_NE(signed_in, "<none>");
  for (const auto& c : cases) {
    // Each case must meet its own answer, not one left over from the case before.
    fake().clear_scripts();
    fake().script(FakeMatch{.method = "POST", .path = "/v1/auth/register/*"}, {c.answer});
    auto refused = call(*sandbox, "register_account_cmd", {{"accountId", main_id}});
    EXPECT_EQ(refused.value["message"], c.key) << c.name << " " << refused.value.dump();
    EXPECT_EQ(stored_token("access_token"), signed_in) << c.name;
  }
  // The key-version check below needs the fake's ordinary answer again.
  fake().clear_scripts();

  // Put into the path unescaped, `../x` would step out of `/v1/auth/register/` and address
  // `/v1/auth/x`. With the slash written as `%2F` the version remains a single segment, and the
  // fake receives the request where it expects registrations.
  fake().configure({{"key_version", "../x"}});
  auto moved = call(*sandbox, "register_account_cmd", {{"accountId", main_id}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  auto journal = fake().journal_for("/v1/auth/register/..%2Fx");
  ASSERT_EQ(journal.size(), 1u);
  // The status shows that the fake accepted the registration under the escaped version, beyond
  // having merely logged the request.
  EXPECT_EQ(journal[0].status, 200);
}

}  // namespace
}  // namespace brimlet::testing

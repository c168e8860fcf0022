// The password sign-in road of a fresh install, run as the user meets it: `brimlet call login` against the fake
// backend (provisioning, the backend's IMAP check, registration) and the loopback Dovecot, then the account
// commands that follow it: the current account, a sub account, re-authentication and logout.
#include <gtest/gtest.h>

#include <chrono>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Seeds the credential key in this process and in the sandboxed program alike, so that what a test
// encrypts here can be decrypted there.
constexpr const char* kMachine = "signin-ipc-machine";

// The loopback Dovecot takes any user name other than alice and bob with this password.
constexpr const char* kPassword = "mailpw";

// Runs one program instance per test in a sandbox of its own against a fake backend, beside a
// second process that listens to its events. Tests act through command calls and open the database
// directly for state that the commands do not return.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    // The skip returns from SetUp at once and keeps the test body from running, so the sandbox and
    // process pointers may stay null here.
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    SandboxOptions o{.prefix = "brimlet-signin", .machine = kMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
    // This assignment replaces the whole environment map, so the SMTP port has to be added after
    // it.
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    // The listener subscribes at a moment the test cannot see, so the setting is written again and
    // again until one change is heard. Events sent after this point are not lost, but several
    // settings events may already be in the output, which is why the tests read it through
    // heard_since.
    ASSERT_TRUE(eventually([&] {
      call(*sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
      return events->out().find("db:settings_changed") != std::string::npos;
    })) << events->err();
  }

  // Provisioning that sends IMAP to the loopback Dovecot's implicit-TLS port.
  void provision(const std::string& email, bool several_accounts = false) {
    // The entry names the IMAP side only; the SMTP port reaches the program through the
    // environment set in SetUp.
    Json entry = {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", peers.imaps_port}};
    if (several_accounts) entry["AllowMultipleAccounts"] = "true";
    fake.set_appconfig(email, Json::array({entry}));
  }

  Called login(const std::string& email, const std::string& password) {
    return call(*sandbox, "login", {{"request", {{"email", email}, {"password", password}}}});
  }

  // A password account as an earlier install left it, without the main mark; its IMAP password is stored.
  void add_account_without_main(const std::string& id, const std::string& email, const std::string& provider,
                                bool with_imap_server) {
    // The password is encrypted in the test process and written as a finished row. The program can
    // read it because both sides use the key of kMachine.
    auto stored = account::credential::encrypt(kPassword);
    ASSERT_TRUE(stored);
    std::string sql = "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, "
                      "created_at, updated_at) VALUES ('" + id + "', '" + email + "', 'N', '" + provider +
                      "', 'password', 1, 0, 't', 't');"
                      "INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, updated_at) VALUES "
                      "('c-" + id + "', '" + id + "', 'imap', '" + *stored + "', 't', 't');";
    // Without this row the account has a stored password but no server to try it on.
    if (with_imap_server)
      sql += "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
             "updated_at) VALUES ('s-" + id + "', '" + id + "', 'imap', '127.0.0.1', " +
             std::to_string(peers.imaps_port) + ", 'tls', '" + email + "', 't', 't');";
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(sql));
  }

  // Opens a new connection per query, so the answer shows what the running program has committed
  // by then.
  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  // The events heard after the events client subscribed, from the first one named `from` on.
  std::vector<Json> heard_since(const std::string& from) const {
    // Skips lines until the first match and then keeps the rest, later matches included. With
    // events a, b, c, b and from = b the result is b, c, b. It is empty when the event was not
    // heard.
    std::vector<Json> out;
    for (const auto& line : event_lines(*events)) {
      if (out.empty() && line.value("event", "") != from) continue;
      out.push_back(line);
    }
    return out;
  }
  // Finds the first line with both this name and this payload, or gives -1. A line without a
  // payload counts as having a null one. Positions refer to the list passed in, so two of them can
  // be compared only when they come from the same snapshot.
  static int index_of(const std::vector<Json>& lines, const std::string& name, const Json& payload) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].value("event", "") == name && lines[i].value("payload", Json()) == payload) return static_cast<int>(i);
    return -1;
  }

  // Counts over the whole server log, which belongs to the mail fixture and not to one test, so an
  // address must be used by a single test for the number to mean anything. The closing bracket in
  // the needle keeps longer names with the same beginning out of the count.
  int dovecot_logins(const std::string& user) const {
    const std::string needle = "Login: user=<" + user + ">";
    const std::string log = read_file(peers.dir + "/imap/dovecot.log");
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  MailPeers peers;
  // Members are destroyed from the last one up, so both processes go before the sandbox they run
  // in and the fake they talk to.
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

// Takes an empty install through its first login and checks the traces it leaves: the listed
// account, the order of events, the IDLE session and the onboarding setting.
TEST_F(SignIn, FreshInstallSignsInWithAPasswordAndGetsItsMainAccount) {
  const std::string email = "signin-main@corp.test";
  provision(email);
  auto answer = login(email, kPassword);
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  EXPECT_EQ(answer.value["success"], true);
  EXPECT_EQ(answer.value["email"], email);
  EXPECT_EQ(answer.value["message"], "로그인 성공");
  const std::string id = answer.value["account_id"];

  auto listed = call(*sandbox, "list_accounts", Json::object()).value;
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["is_main"], true);
  EXPECT_EQ(listed[0]["imap"]["host"], "127.0.0.1");
  EXPECT_EQ(listed[0]["imap"]["port"], peers.imaps_port);
  EXPECT_EQ(listed[0]["imap"]["security"], "tls");
  EXPECT_EQ(listed[0]["smtp"]["host"], "127.0.0.1");
  // Provisioning gave no SMTP port, so this value shows that the one from the environment was
  // used.
  EXPECT_EQ(listed[0]["smtp"]["port"], peers.smtps_port);
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value["id"], id);

  const std::string restored_payload = id;
  // The answer to login can arrive before the events do. Waiting for the later of the two events
  // means that the snapshot taken next should hold both.
  ASSERT_TRUE(eventually([&] { return index_of(heard_since("db:accounts_changed"), "auth:rework_restored", id) >= 0; }, 15s))
      << events->out();
  auto lines = heard_since("db:accounts_changed");
  // The list starts at the first db:accounts_changed, so index 0 says that this very event carries
  // a null account_id. It does not say that nothing was heard earlier.
  const int changed = index_of(lines, "db:accounts_changed", Json{{"account_id", nullptr}});
  const int restored = index_of(lines, "auth:rework_restored", id);
  EXPECT_EQ(changed, 0);
  EXPECT_GT(restored, changed);
  // The backend's check logged in once; the account's own IDLE session is a login of its own.
  EXPECT_TRUE(eventually([&] { return dovecot_logins(email) >= 2; }, 5s)) << "no IMAP login of the account at Dovecot";
  EXPECT_TRUE(eventually([&] { return read_file(sandbox->log_file()).find("[IDLE] 루프 시작: " + id) != std::string::npos; }, 5s))
      << "IDLE was not started for the account";
  EXPECT_EQ(scalar_of("SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'onboardingPending'"),
            "true");

  // A second sign-in is refused before any request leaves.
  fake.clear_journal();
  auto again = login(email, kPassword);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.value["message"], "error.account.main_exists") << again.value.dump();
  EXPECT_TRUE(fake.journal().empty());
}

// A password refused by the backend's check must leave no half-made account, so the list and the
// current account are both read back.
TEST_F(SignIn, WrongPasswordLeavesNoAccount) {
  const std::string email = "signin-wrong@corp.test";
  provision(email);
  auto answer = login(email, "not-the-password");
  EXPECT_EQ(answer.code, 1);
  EXPECT_EQ(answer.value["code"], "AUTH");
  EXPECT_EQ(answer.value["message"], "error.auth.invalid_credentials") << answer.value.dump();
  EXPECT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
  // A default Json is null, which is the command's answer when there is no current account.
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value, Json());
}

TEST_F(SignIn, AnswersWhileTheRegistrationIsStillHeld) {
  const std::string email = "signin-slow@corp.test";
  provision(email);
  // The registration is held for 10 s while the login has to return within 5 s, so a login that
  // waited for it would break the limit below. The gap leaves room for a slow machine.
  fake.script(FakeMatch{.method = "POST", .path = "/v1/auth/register/*"}, {{.delay = 10s}});
  const auto started = std::chrono::steady_clock::now();
  auto answer = login(email, kPassword);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  auto verify = fake.journal_for("/v1/auth/verifying/imap");
  // One verification request shows that the password was still checked with the backend before the
  // answer.
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_LT(took, 5s) << "the answer waited for the registration";
  // The registration was sent and is still unanswered: the sign-in did not wait for it.
  const std::string path = "/v1/auth/register/" + fake.key_version();
  // The request may leave after the login has answered, so it is awaited and not read at once.
  ASSERT_TRUE(eventually([&] { return !fake.journal_for(path).empty(); }, 5s));
  EXPECT_EQ(fake.journal_for(path)[0].status, 0);
}

// One install goes through the account commands in sequence: main login, sub account,
// re-authentication, logout. Later steps need the accounts made by the earlier ones.
TEST_F(SignIn, SubAccountReauthenticationAndLogout) {
  const std::string email = "signin-boss@corp.test";
  provision(email, true);
  auto answer = login(email, kPassword);
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  const std::string main_id = answer.value["account_id"];

  // The provisioned policy allows several accounts: a sub account can be added.
  Json sub_request = {{"email", "signin-sub@corp.test"}, {"display_name", "Sub"},
                      {"imap_host", "127.0.0.1"},         {"imap_port", peers.imaps_port},
                      {"imap_security", "tls"},           {"imap_username", "signin-sub"},
                      {"imap_password", kPassword},       {"smtp_host", "127.0.0.1"},
                      {"smtp_port", peers.smtps_port},    {"smtp_security", "tls"},
                      {"smtp_username", "alice"},          {"smtp_password", "alicepw"}};
  // IMAP and SMTP use different users and passwords here, which lets the next step get one of them
  // wrong while the other stays right.
  auto added = call(*sandbox, "add_account", {{"request", sub_request}});
  ASSERT_EQ(added.code, 0) << added.value.dump();
  const std::string sub_id = added.value["id"];

  // Re-authentication of the sub account tests its servers itself: a wrong SMTP password is named as such.
  auto refused = call(*sandbox, "reauth_account",
                      {{"request", {{"account_id", sub_id}, {"password", ""}, {"smtp_password", "wrong"}}}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.value["code"], "AUTH") << refused.value.dump();
  // The request left the IMAP password empty, yet the refusal names smtp, so the blank field was
  // not what failed.
  EXPECT_EQ(refused.value["params"], (Json{{"server_type", "smtp"}}));
  // The request is an array this time, with its values in the order account id, password, SMTP
  // password. It has to be accepted just like the object form above.
  auto accepted = call(*sandbox, "reauth_account", {{"request", Json::array({sub_id, kPassword, "alicepw"})}});
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();
  EXPECT_EQ(accepted.value["message"], "재인증 성공");
  EXPECT_EQ(accepted.value["email"], "signin-sub@corp.test");

  // The id matches no account and the call still succeeds and empties the list: logout clears the
  // install and does not pick one account.
  auto logged_out = call(*sandbox, "logout", {{"accountId", "no-such-account"}});
  ASSERT_EQ(logged_out.code, 0) << logged_out.value.dump();
  EXPECT_EQ(logged_out.value, Json());
  EXPECT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM oauth_tokens"), "0");
  ASSERT_TRUE(eventually([&] {
    auto lines = heard_since("auth:logout_started");
    // Index 0 is auth:logout_started itself and -1 means not heard yet, so only a position above 0
    // ends the wait.
    return index_of(lines, "db:settings_changed", Json{{"scope", "*"}, {"key", nullptr}, {"op", "clear"}}) > 0;
  }, 10s)) << events->out();
  auto lines = heard_since("auth:logout_started");
  const int changed = index_of(lines, "db:accounts_changed", Json{{"account_id", nullptr}});
  const int cleared = index_of(lines, "db:settings_changed", Json{{"scope", "*"}, {"key", nullptr}, {"op", "clear"}});
  EXPECT_GT(changed, 0);
  // The order to keep is logout started, accounts changed, settings cleared.
  EXPECT_GT(cleared, changed);
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value, Json());
  (void)main_id;
}

TEST_F(SignIn, AccountLeftWithoutMainIsReusedAndMadeMain) {
  // An account whose main mark was lost: the sign-in for its address (in another letter case, with no password
  // typed) checks the stored password, reuses the account and repairs the main mark.
  const std::string email = "signin-left@corp.test";
  // Provisioning is set under the spelling that will be typed, while the account row holds the
  // lower-case one.
  provision("Signin-Left@Corp.test");
  add_account_without_main("left-id", email, "imap", true);
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value, Json()) << "never promoted by a lookup";
  auto answer = login("Signin-Left@Corp.test", "");
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  EXPECT_EQ(answer.value["account_id"], "left-id");
  // The answer repeats the address as typed, although the id is that of the stored lower-case
  // account.
  EXPECT_EQ(answer.value["email"], "Signin-Left@Corp.test");
  // A count of 1 shows that no second row was made for the other spelling.
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM accounts"), "1");
  EXPECT_EQ(scalar_of("SELECT is_main FROM accounts WHERE id = 'left-id'"), "1");
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value["id"], "left-id");
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM settings WHERE scope = 'account:left-id' AND key = 'onboardingPending'"), "0")
      << "an existing account is not onboarding again";

  // Re-authentication through the sign-in form for an address without an account is refused by name.
  fake.set_appconfig("nobody@corp.test", Json::array({{{"appconfig_id", 9}}}));
  // The backend does know this address, so the refusal comes from the missing account and not from
  // missing provisioning.
  auto nobody = call(*sandbox, "login", {{"request", {{"email", "nobody@corp.test"}, {"password", "x"}, {"reauth", true}}}});
  EXPECT_EQ(nobody.value["message"], "error.account.reauth_no_match") << nobody.value.dump();
}

// The password is right and provisioning is in place, so the stored provider gmail is what
// decides. The row must come out with is_main still 0.
TEST_F(SignIn, GmailAccountIsNeverMadeMain) {
  const std::string email = "signin-gmail@corp.test";
  provision(email);
  add_account_without_main("g-id", email, "gmail", false);
  auto answer = login(email, kPassword);
  EXPECT_EQ(answer.code, 1);
  EXPECT_EQ(answer.value["message"], "error.auth.gmail_main_not_supported") << answer.value.dump();
  EXPECT_EQ(scalar_of("SELECT is_main FROM accounts WHERE id = 'g-id'"), "0");
  EXPECT_EQ(call(*sandbox, "get_current_account", Json::object()).value, Json());
}

TEST_F(SignIn, AddressCheckOAuthStatusAndRevoke) {
  fake.set_appconfig("web@corp.test", Json::array({{{"appconfig_id", 3}, {"AppAuthenticationMethod", "OAuth2"},
                                                    {"AppEmailServiceProvider", "Google Workspace"}}}));
  auto checked = call(*sandbox, "check_email", {{"email", "web@corp.test"}});
  ASSERT_EQ(checked.code, 0) << checked.value.dump();
  // The provisioned method OAuth2 and provider name Google Workspace come out as the program's own
  // values oauth2 and gmail.
  EXPECT_EQ(checked.value["auth_type"], "oauth2");
  EXPECT_EQ(checked.value["oauth_provider"], "gmail");
  // The key has to be absent; a null value would fail here.
  EXPECT_FALSE(checked.value.contains("smtp_security"));
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM app_configs WHERE email = 'web@corp.test'"), "1") << "the answer is kept";
  fake.refuse_appconfig("nobody@corp.test", 404, "no such user");
  EXPECT_EQ(call(*sandbox, "check_email", {{"email", "nobody@corp.test"}}).value["message"], "error.auth.not_quorvane");

  // A suite account whose only token row is the backend pair reads as idle; with its suite token, complete.
  auto access = account::credential::encrypt("suite-token");
  ASSERT_TRUE(access);
  {
    // The inner block closes this connection before the running program is asked about the rows.
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, created_at, updated_at) "
        "VALUES ('q1', 'q@corp.test', 'Q', 'quorvane', 'oauth2', 1, 1, 't', 't');"
        "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, token_type, expires_at, created_at, "
        "updated_at) VALUES ('t1', 'q1', 'rework', 'brimlet', '" + *access + "', 'JWT', '', 't', 't');"));
  }
  EXPECT_EQ(call(*sandbox, "get_oauth_status", {{"accountId", "q1"}}).value, (Json{{"state", "idle"}, {"message", nullptr}}));
  {
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, token_type, "
                          "expires_at, created_at, updated_at) VALUES ('t2', 'q1', 'quorvane', 'quorvane', '" + *access +
                          "', 'Bearer', '2000-01-01T00:00:00Z', 't', 't');"));
  }
  EXPECT_EQ(call(*sandbox, "get_oauth_status", {{"accountId", "q1"}}).value["state"], "complete") << "expiry plays no part";
  auto revoked = call(*sandbox, "revoke_oauth_token", {{"accountId", "q1"}});
  ASSERT_EQ(revoked.code, 0) << revoked.value.dump();
  // Revoking removes both rows, t1 of the backend and t2 of the suite, and the account falls back
  // from oauth2 to password.
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM oauth_tokens WHERE account_id = 'q1'"), "0");
  EXPECT_EQ(scalar_of("SELECT auth_type FROM accounts WHERE id = 'q1'"), "password");
}

}  // namespace
}  // namespace brimlet::testing

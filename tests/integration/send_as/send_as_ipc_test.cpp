// The compose window's sender menu over the IPC socket of a running instance signed in against the fake
// backend: the alias cache (cold, warm, unchanged, repeats), the alias changes that go to the server first, the
// refusals, the faults, the Gmail commands' guard, and the refreshes of the start-up and of a sync round.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSendAsMachine = "send-as-ipc-machine";

class SendAs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    account::credential::testing::reset_key_for_tests(std::string(kSendAsMachine));
    SandboxOptions o{.prefix = "brimlet-send-as", .machine = kSendAsMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    // A Google sign-in's consent page is followed as the user's browser would, against the fake's Google.
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    sandbox = std::make_unique<Sandbox>(o);
    launch();
  }
  void launch() {
    instance = start(*sandbox, "instance-" + std::to_string(++runs));
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-" + std::to_string(runs));
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  void set_member(const Json& record) { fake.set_member(record.dump()); }

  // Signs in as the main account, whose provisioning allows more accounts, and waits for the sign-in's own refresh
  // of the alias list.
  void sign_in() {
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AllowMultipleAccounts", true}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
    ASSERT_TRUE(eventually([&] { return member_gets() >= 1 && changed_events() >= 1; }, 15s))
        << "the sign-in did not refresh the sender identities";
  }

  std::size_t member_gets() const {
    std::size_t n = 0;
    for (const auto& r : fake.journal_for("/mailbox/member")) n += r.query == "imapinfo=false";
    return n;
  }
  std::size_t changed_events() const {
    std::size_t n = 0;
    for (const auto& line : event_lines(*events)) {
      n += line.value("event", "") == "db:send_as_changed" && line.value("payload", Json()) == Json{{"account_id", account_id}};
    }
    return n;
  }
  Called command(const std::string& name, Json args) {
    args["accountId"] = account_id;
    return call(*sandbox, name, args);
  }
  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  void exec_sql(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(sql));
  }
  // A Gmail account added beside the main one through the Google sign-in, the fake's Google answering for
  // `address`; its id.
  std::string add_gmail_account(const std::string& address) {
    fake.set_appconfig(address, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                              {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    auto added = call(*sandbox, "start_oauth_login",
                      {{"request", {{"email", address}, {"provider", "gmail"}, {"sub_add", true}}}});
    EXPECT_EQ(added.code, 0) << added.value.dump();
    const auto id = added.value.value("account_id", std::string());
    EXPECT_FALSE(id.empty()) << added.value.dump();
    return id;
  }
  // Waits until the fake has heard no alias listing for a while: the sign-in's own refreshes are over.
  void wait_for_quiet_member_listing() {
    std::size_t seen = member_gets();
    for (int quiet = 0; quiet < 15;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = member_gets();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }
  // Waits a little for events that must not come.
  void settle() const { std::this_thread::sleep_for(300ms); }

  MailPeers peers;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  int runs = 0;
  std::string email = "send-as-main@corp.test";
  std::string account_id;
};

TEST_F(SendAs, TheCacheIsFilledOnceAndAnsweredWithoutRequests) {
  set_member({{"quota", 1},
              {"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}, {"name", "Kim"}},
                                        {{"id", 12}, {"local_part", "kim"}, {"name", "repeat"}}})},
              {"_maillists", Json::array({{{"local_part", "kim"}, {"name", "Team"}}})}});
  sign_in();
  fake.clear_journal();
  const auto listed = call_text(*sandbox, "list_send_as_aliases", {{"accountId", account_id}});
  ASSERT_EQ(listed.code, 0) << listed.text;
  EXPECT_EQ(nlohmann::ordered_json::parse(listed.text).dump(),
            R"({"aliases":[{"id":11,"name":"Kim","local_part":"kim"}],"group_mails":[{"name":"Team","local_part":"kim"}]})");
  EXPECT_EQ(member_gets(), 0u);  // warm: answered from the cache

  // An unchanged refresh asks once and announces nothing.
  const auto before = changed_events();
  EXPECT_EQ(command("refresh_send_as_aliases", Json::object()).code, 0);
  EXPECT_EQ(member_gets(), 1u);
  settle();
  EXPECT_EQ(changed_events(), before);

  // A cold cache asks once, stores, announces.
  exec_sql("DELETE FROM send_as_fetch_state; DELETE FROM send_as_aliases;");
  fake.clear_journal();
  EXPECT_EQ(command("list_send_as_aliases", Json::object()).value["aliases"].size(), 1u);
  EXPECT_EQ(member_gets(), 1u);
  EXPECT_TRUE(eventually([&] { return changed_events() == before + 1; }, 5s));
  EXPECT_EQ(scalar_of("SELECT group_concat(kind || ':' || local_part || ':' || position, ',') FROM send_as_aliases "
                      "ORDER BY position"),
            "alias:kim:0,group_mail:kim:1");
}

TEST_F(SendAs, AliasChangesGoToTheServerFirst) {
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}, {"name", "Kim"}}})}});
  sign_in();
  auto added = command("add_send_as_alias", {{"name", "Sales"}, {"localPart", "sales"}});
  ASSERT_EQ(added.code, 0) << added.value.dump();
  const std::int64_t id = added.value["id"];
  EXPECT_EQ(added.value["local_part"], "sales");
  const auto posted = fake.journal_for("/mailbox/member/aliases");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"enabled":true,"local_part":"sales","name":"Sales"})");
  EXPECT_EQ(scalar_of("SELECT alias_id || ':' || position FROM send_as_aliases WHERE local_part = 'sales'"),
            std::to_string(id) + ":1");

  auto updated = command("update_send_as_alias", {{"aliasId", id}, {"name", "Sales 2"}, {"localPart", "sales2"}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  EXPECT_EQ(scalar_of("SELECT local_part || ':' || name FROM send_as_aliases WHERE alias_id = " + std::to_string(id)),
            "sales2:Sales 2");

  // A delete of an alias the server does not know fails and keeps what is cached.
  auto unknown = command("delete_send_as_alias", {{"aliasId", 999}});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.value["detail"], "HTTP 404") << unknown.value.dump();
  // An alias removed on the server since the cache was filled: its delete fails and the cached one stays.
  auto ghost = command("add_send_as_alias", {{"name", "Ghost"}, {"localPart", "ghost"}});
  ASSERT_EQ(ghost.code, 0) << ghost.value.dump();
  const std::int64_t ghost_id = ghost.value["id"];
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}, {"name", "Kim"}},
                                        {{"id", id}, {"local_part", "sales2"}, {"name", "Sales 2"}}})}});
  EXPECT_EQ(command("delete_send_as_alias", {{"aliasId", ghost_id}}).code, 1);
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM send_as_aliases WHERE alias_id = " + std::to_string(ghost_id)), "1");

  EXPECT_EQ(command("delete_send_as_alias", {{"aliasId", id}}).value, nullptr);
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM send_as_aliases WHERE alias_id = " + std::to_string(id)), "0");

  // An add answer without an id caches nothing; a refused add caches nothing either.
  fake.script("/mailbox/member/aliases", {{.status = 200, .json = Json{{"local_part", "x"}}}});
  auto no_id = command("add_send_as_alias", {{"name", "X"}, {"localPart", "x"}});
  EXPECT_EQ(no_id.value["message"], "error.platform.server.internal") << no_id.value.dump();
  fake.script("/mailbox/member/aliases", {{.status = 403, .json = Json{{"message", "no"}}}});
  EXPECT_EQ(command("add_send_as_alias", {{"name", "Y"}, {"localPart", "y"}}).code, 1);
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM send_as_aliases WHERE local_part IN ('x', 'y')"), "0");

  // Bad arguments are refused before any request.
  fake.clear_journal();
  EXPECT_NE(command("update_send_as_alias", {{"aliasId", "7"}, {"name", "n"}, {"localPart", "l"}}).code, 0);
  EXPECT_NE(command("add_send_as_alias", {{"name", "n"}}).code, 0);
  EXPECT_TRUE(fake.journal_for("/mailbox/member/aliases").empty());
}

TEST_F(SendAs, FaultsWriteNothingAndAnExpiredTokenCostsOneRenewal) {
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}})}});
  sign_in();
  std::string access;
  for (const auto& r : fake.journal_for("/mailbox/member")) {
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization" && value.starts_with("JWT ")) access = value.substr(4);
    }
  }
  ASSERT_FALSE(access.empty());
  const auto stored = scalar_of("SELECT group_concat(local_part) FROM send_as_aliases");

  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}, {{"id", 12}, {"local_part", "lee"}}})}});
  const std::vector<FakeAnswer> broken{{.truncate_after = 5}, {.status = 200, .body = "<html>down</html>"},
                                       {.status = 200, .json = Json{{"_aliases", nullptr}}}};
  for (const auto& answer : broken) {
    fake.script("/mailbox/member", {answer});
    auto failed = command("refresh_send_as_aliases", Json::object());
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.value["code"], "NETWORK") << failed.value.dump();
    EXPECT_EQ(scalar_of("SELECT group_concat(local_part) FROM send_as_aliases"), stored);
  }
  fake.clear_journal();
  fake.expire_access(access);
  auto renewed = command("refresh_send_as_aliases", Json::object());
  ASSERT_EQ(renewed.code, 0) << renewed.value.dump();
  EXPECT_EQ(renewed.value["aliases"].size(), 2u);
  std::size_t renewals = 0;
  for (const auto& r : fake.journal_for("/graphql")) renewals += r.operation == "RefreshReworkToken";
  EXPECT_EQ(renewals, 1u);
  EXPECT_EQ(member_gets(), 2u);
}

TEST_F(SendAs, GmailCommandsServeGmailAccountsOnlyAndAFailedRefreshRecordsNoFetch) {
  sign_in();
  auto refused = command("list_gmail_send_as", Json::object());
  EXPECT_EQ(refused.value["code"], "VALIDATION") << refused.value.dump();
  EXPECT_EQ(refused.value["detail"], "list_gmail_send_as: gmail 계정 전용 (provider=imap)");
  EXPECT_EQ(call(*sandbox, "refresh_gmail_send_as", {{"accountId", "nobody"}}).value["message"],
            "error.account.not_found");
  // A Gmail account whose server fails every listing of its senders, the sign-in's own refresh among them.
  fake.script("/google/gmail/v1/users/me/settings/sendAs", {{.status = 500, .times = 0}});
  fake.set_gmail_mailbox({{"email", "g@gmail.test"}});
  const auto gmail = add_gmail_account("g@gmail.test");
  ASSERT_FALSE(gmail.empty());
  auto failed = call(*sandbox, "list_gmail_send_as", {{"accountId", gmail}});
  EXPECT_EQ(failed.code, 1) << failed.value.dump();
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM send_as_fetch_state WHERE account_id = '" + gmail + "'"), "0");
  // A Gmail account is no own-identity account for the alias commands.
  EXPECT_EQ(call(*sandbox, "list_send_as_aliases", {{"accountId", gmail}}).value["message"], "error.account.main_only");
}

TEST_F(SendAs, StartUpRefreshesTheOwnIdentityAccountsThenTheGmailOnes) {
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}})}});
  sign_in();
  // The user adds a Gmail account, whose server lists its primary address alone until the next start.
  const Json primary{
      {"sendAsEmail", "gia@gmail.test"}, {"displayName", "Gia"}, {"isPrimary", true}, {"isDefault", true}};
  fake.set_gmail_mailbox({{"email", "gia@gmail.test"}, {"send_as", Json::array({primary})}});
  const auto gmail = add_gmail_account("gia@gmail.test");
  ASSERT_FALSE(gmail.empty());
  // The onboarding's last step for both (a start removes an added account still waiting for it). The mail rounds
  // refresh the lists too; without them every listing of the next start is the start-up's own.
  for (const auto& id : {account_id, gmail}) {
    auto confirmed =
        call(*sandbox, "set_setting", {{"scope", "account:" + id}, {"key", "onboardingPending"}, {"value", false}});
    ASSERT_EQ(confirmed.code, 0) << confirmed.value.dump();
    auto quiet = call(*sandbox, "update_account", {{"accountId", id}, {"request", {{"mail_sync_enabled", false}}}});
    ASSERT_EQ(quiet.code, 0) << quiet.value.dump();
  }
  instance->stop();
  fake.set_gmail_mailbox({{"email", "gia@gmail.test"},
                          {"append", true},
                          {"send_as", Json::array({primary,
                                                   {{"sendAsEmail", "desk@gmail.test"}, {"verificationStatus", "accepted"}},
                                                   {{"sendAsEmail", "wait@gmail.test"}, {"verificationStatus", "pending"}}})}});
  fake.clear_journal();
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}, {{"id", 13}, {"local_part", "new"}}})}});
  launch();
  EXPECT_TRUE(eventually([&] {
    return scalar_of("SELECT COUNT(*) FROM send_as_aliases") == "2" &&
           scalar_of("SELECT COUNT(*) FROM gmail_send_as WHERE account_id = '" + gmail + "'") == "3";
  }, 20s));

  // The own-identity account's list is asked for once, before the Gmail account's.
  std::size_t member_before_gmail = 0;
  bool gmail_heard = false;
  for (const auto& r : fake.journal()) {
    if (r.path == "/google/gmail/v1/users/me/settings/sendAs") {
      gmail_heard = true;
      break;
    }
    member_before_gmail += r.path == "/mailbox/member" && r.query == "imapinfo=false";
  }
  EXPECT_TRUE(gmail_heard);
  EXPECT_EQ(member_before_gmail, 1u);
  settle();
  EXPECT_EQ(member_gets(), 1u);
  EXPECT_EQ(fake.journal_for("/google/gmail/v1/users/me/settings/sendAs").size(), 1u);

  // The cached Gmail list answers with what may be sent from: the primary and the accepted address.
  auto listed = call(*sandbox, "list_gmail_send_as", {{"accountId", gmail}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::vector<std::string> addresses;
  for (const auto& entry : listed.value["entries"]) addresses.push_back(entry.value("email", ""));
  EXPECT_EQ(addresses, (std::vector<std::string>{"gia@gmail.test", "desk@gmail.test"})) << listed.value.dump();
}

TEST_F(SendAs, ASyncRoundRefreshesTheAliases) {
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}})}});
  sign_in();
  wait_for_quiet_member_listing();
  const auto before = changed_events();
  set_member({{"_aliases", Json::array({{{"id", 11}, {"local_part", "kim"}}, {{"id", 14}, {"local_part", "round"}}})}});
  fake.clear_journal();

  // The network coming back runs a round of every account; the main account's round asks for its list again.
  ASSERT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).code, 0);
  EXPECT_TRUE(eventually([&] { return scalar_of("SELECT COUNT(*) FROM send_as_aliases") == "2"; }, 20s));
  EXPECT_GE(member_gets(), 1u);
  EXPECT_TRUE(eventually([&] { return changed_events() == before + 1; }, 5s));
}

}  // namespace
}  // namespace brimlet::testing

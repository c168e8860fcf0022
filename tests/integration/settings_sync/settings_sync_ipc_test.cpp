// The main account's settings synchronisation as a user meets it, over the IPC socket of a running instance signed
// in against the fake backend: the sign-in's pull, pushes of edits and deletions, the single-flight push, the
// bootstrap gate, conflicts, and the backend misbehaving (cut answers, 5xx, refused tokens, a killed instance).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSyncMachine = "settings-sync-ipc-machine";
constexpr const char* kSyncPath = "/v1/users/user-setting";

class SettingsSyncIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    account::credential::testing::reset_key_for_tests(std::string(kSyncMachine));
    SandboxOptions o{.prefix = "brimlet-settings-sync", .machine = kSyncMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_LOG"] = log_level;
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  void server_document(const Json& setting, int version, const std::string& etag = "\"e0\"") {
    fake.control("POST", "/__fake/user_setting", {{"subject", email}, {"setting", setting}, {"version", version},
                                                  {"etag", etag}});
  }
  Json server_state() const { return fake.control("GET", "/__fake/user_setting?subject=" + email, Json::object()); }

  // Signs in `email` as the main account and waits until its first settings pull has completed (or failed).
  void sign_in(bool wait_for_gate = true) {
    Json entry = {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", peers.imaps_port}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
    if (wait_for_gate) {
      ASSERT_TRUE(eventually([&] { return meta("settings_bootstrapped") == "true"; }, 20s)) << log_text();
    }
  }

  std::vector<FakeRequest> requests(const std::string& method) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal_for(kSyncPath))
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::string meta(const std::string& key) {
    return scalar_of("SELECT value FROM settings WHERE scope = 'meta' AND key = '" + key + "'");
  }
  std::string row(const std::string& scope, const std::string& key) {
    return scalar_of("SELECT value || '|' || dirty || '|' || deleted FROM settings WHERE scope = '" + scope +
                     "' AND key = '" + key + "'");
  }
  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  Called setting(const std::string& scope, const std::string& key, Json value) {
    return call(*sandbox, "set_setting", {{"scope", scope}, {"key", key}, {"value", std::move(value)}});
  }
  Json get(const std::string& scope, const std::string& key) {
    return call(*sandbox, "get_setting", {{"scope", scope}, {"key", key}}).value;
  }
  std::size_t heard(const Json& payload) const {
    std::size_t n = 0;
    for (const auto& line : event_lines(*events))
      n += line.value("event", "") == "db:settings_changed" && line.value("payload", Json()) == payload;
    return n;
  }
  std::string log_text() const {
    std::ifstream in(sandbox->log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // No synced row waits for a push, but the event subscription's probe (general/zoomLevel, a key outside the
  // document's contract, which stays dirty for good).
  bool nothing_dirty() {
    return scalar_of("SELECT COUNT(*) FROM settings WHERE dirty = 1 AND scope IN ('account','ai','calendar','email',"
                     "'general','todo') AND NOT (scope = 'general' AND key = 'zoomLevel')") == "0";
  }
  // The PUT bodies the fake received, as JSON.
  std::vector<Json> put_bodies() const {
    std::vector<Json> out;
    for (const auto& r : requests("PUT")) out.push_back(Json::parse(r.body));
    return out;
  }

  std::string log_level = "debug";
  MailPeers peers;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string email = "settings-main@corp.test";
  std::string account_id;
};

const Json kAllChanged = {{"scope", "*"}, {"key", nullptr}, {"op", "upsert"}};

TEST_F(SettingsSyncIpc, SignInPullsOnceKeepsTheLocaleAndEditsTravelWithTheNewEtag) {
  fake.configure({{"user_setting_raise_version", false}});
  ASSERT_EQ(setting("general", "locale", "ko").code, 0);
  server_document({{"email", {{"viewMode", "thread"}}}, {"general", {{"locale", "en"}}}}, 4, "\"e-first\"");
  sign_in();
  EXPECT_EQ(requests("GET").size(), 1u);
  EXPECT_EQ(get("email", "viewMode"), "thread");
  EXPECT_EQ(get("general", "locale"), "ko");
  EXPECT_TRUE(eventually([&] { return heard(kAllChanged) == 1; }, 5s));
  EXPECT_EQ(meta("settings_etag"), "\"\\\"e-first\\\"\"");
  EXPECT_TRUE(requests("PUT").empty());  // the device's locale is never pushed

  std::this_thread::sleep_for(1100ms);  // past the pull's cool-down, so the push's follow-up pull runs
  fake.clear_journal();
  ASSERT_EQ(setting("email", "viewMode", "list").code, 0);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 10s)) << log_text();
  auto sent = put_bodies().at(0);
  EXPECT_EQ(sent["setting"]["email"]["viewMode"], "list");
  EXPECT_EQ(sent["setting"]["general"], (Json{{"locale", "en"}}));
  EXPECT_EQ(sent["setting"]["version"], 4);
  // The wire form: seven members in their order.
  EXPECT_EQ(requests("PUT").at(0).body.rfind("{\"setting\":{\"account\":", 0), 0u);
  const auto stored_etag = server_state()["etag"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return requests("GET").size() == 1; }, 5s));
  EXPECT_EQ(requests("GET").at(0).header("If-None-Match"), stored_etag);
  EXPECT_EQ(requests("GET").at(0).status, 304);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard(kAllChanged), 1u);  // a 304 announces nothing

  // A deleted allowed key travels as null; its tombstone then goes.
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(call(*sandbox, "delete_setting", {{"scope", "email"}, {"key", "viewMode"}}).code, 0);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 2 && row("email", "viewMode") == "<none>"; }, 10s));
  auto deletion = put_bodies().at(1);
  ASSERT_TRUE(deletion["setting"]["email"].contains("viewMode"));
  EXPECT_TRUE(deletion["setting"]["email"]["viewMode"].is_null());
  EXPECT_EQ(deletion["setting"]["version"], 4);

  // The favourite migration pulls first, inside the cool-down too, and then hands out the mail section.
  std::this_thread::sleep_for(500ms);  // the deletion's follow-up pull has ended
  server_document({{"email", {{"favoriteMailboxes", {"INBOX/Team"}}}}}, 4, "\"fav\"");
  fake.clear_journal();
  auto section = call(*sandbox, "prepare_favorite_migration", {{"accountId", account_id}});
  ASSERT_EQ(section.code, 0) << section.value.dump();
  EXPECT_EQ(section.value["favoriteMailboxes"], Json::array({"INBOX/Team"}));
  EXPECT_EQ(requests("GET").size(), 1u);
}

// A user whose settings were never pushed has no document on the server: the pulls find nothing to take, the
// command answers as for an unchanged document, and the first edit creates the document.
TEST_F(SettingsSyncIpc, NoDocumentOnTheServerIsNothingToPullAndTheFirstEditCreatesIt) {
  ASSERT_TRUE(server_state()["setting"].is_null());
  sign_in();
  std::this_thread::sleep_for(1100ms);  // past the pull's cool-down
  auto pulled = call(*sandbox, "pull_settings", Json::object());
  EXPECT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(pulled.value, nullptr);
  EXPECT_GE(requests("GET").size(), 2u);
  for (const auto& r : requests("GET")) EXPECT_EQ(r.status, 404);

  ASSERT_EQ(setting("email", "viewMode", "list").code, 0);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 10s)) << log_text();
  EXPECT_EQ(server_state()["setting"]["email"]["viewMode"], "list");
  EXPECT_EQ(log_text().find("pull 실패"), std::string::npos);
}

// Once a document was pulled (its version and entity tag held), the pulls are conditional; a document gone from the
// server is nothing to pull then too, and no pull warns about it.
TEST_F(SettingsSyncIpc, ADocumentGoneAfterOneWasPulledIsNothingToPull) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 6, "\"held\"");
  sign_in();
  ASSERT_EQ(meta("settings_version"), "6");
  ASSERT_EQ(meta("settings_etag"), "\"\\\"held\\\"\"");
  fake.control("POST", "/__fake/user_setting", {{"subject", email}, {"setting", nullptr}});
  std::this_thread::sleep_for(1100ms);  // past the pull's cool-down
  fake.clear_journal();
  auto pulled = call(*sandbox, "pull_settings", Json::object());
  EXPECT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(pulled.value, nullptr);
  ASSERT_EQ(requests("GET").size(), 1u);
  EXPECT_EQ(requests("GET").at(0).header("If-None-Match"), "\"held\"");
  EXPECT_EQ(requests("GET").at(0).status, 404);
  EXPECT_EQ(get("email", "viewMode"), "thread");  // what was pulled stays
  const auto log = log_text();
  EXPECT_EQ(log.find("pull 실패"), std::string::npos);
  EXPECT_EQ(log.find("304 우선"), std::string::npos);
}

// A document another client filled with 100,000 keys outside the contract (7 MB) and with a value of the wrong
// kind: the contract's keys are applied, the others stay out of the user's rows, a wrong-typed value leaves the
// local value as it was, and the user's own settings still take new keys. A document past the bound is refused with
// its own error, and the user's edits still work.
TEST_F(SettingsSyncIpc, ADocumentOfManyUnknownKeysOrWrongTypesLeavesTheUsersSettingsFree) {
  server_document({{"general", {{"dateFormat", "YYYY-MM-DD"}}}}, 3, "\"first\"");
  sign_in();
  ASSERT_EQ(get("general", "dateFormat"), "YYYY-MM-DD");

  Json general = {{"dateFormat", {{"pattern", "DD.MM"}}}, {"timeFormat", "24h"}};
  const std::string padding(54, 'p');
  for (int i = 0; i < 100'000; ++i) general["unknown" + std::to_string(i)] = padding;
  const auto document_size = Json{{"general", general}}.dump().size();
  ASSERT_GT(document_size, 7'000'000u);
  server_document({{"general", general}, {"email", {{"viewMode", "thread"}, {"mailUseThread", "yes"}}}}, 4,
                  "\"crowded\"");
  std::this_thread::sleep_for(1100ms);
  auto pulled = call(*sandbox, "pull_settings", Json::object());
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(get("general", "dateFormat"), "YYYY-MM-DD");
  EXPECT_EQ(get("general", "timeFormat"), "24h");
  EXPECT_EQ(get("email", "viewMode"), "thread");
  EXPECT_EQ(get("email", "mailUseThread"), nullptr);
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM settings WHERE scope = 'general' AND key LIKE 'unknown%'"), "0");
  EXPECT_EQ(meta("settings_version"), "4");
  auto own = setting("general", "myOwnKey", 1);
  EXPECT_EQ(own.code, 0) << own.value.dump();
  EXPECT_EQ(get("general", "myOwnKey"), 1);

  // Past the bound: refused whole with its own error; nothing of it is applied.
  Json huge = {{"dateFormat", "D/M"}, {"filler", std::string(9 * 1024 * 1024, 'f')}};
  server_document({{"general", huge}}, 5, "\"huge\"");
  std::this_thread::sleep_for(1100ms);
  auto refused = call(*sandbox, "pull_settings", Json::object());
  EXPECT_EQ(refused.value.value("code", ""), "NETWORK") << refused.value.dump().substr(0, 300);
  EXPECT_EQ(refused.value.value("message", ""), "error.settings.document_too_large");
  EXPECT_EQ(get("general", "dateFormat"), "YYYY-MM-DD");
  EXPECT_EQ(meta("settings_version"), "4");
  EXPECT_EQ(setting("general", "anotherOwnKey", true).code, 0);
  EXPECT_EQ(get("general", "anotherOwnKey"), true);
}

TEST_F(SettingsSyncIpc, TenEditsDuringASlowPutCostAtMostTwoPuts) {
  fake.configure({{"user_setting_raise_version", false}});
  server_document({{"email", {{"viewMode", "thread"}}}}, 2);
  sign_in();
  fake.script(FakeMatch{.method = "PUT", .path = kSyncPath}, {{.delay = 1500ms}});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(setting("email", "editorFont", "font-" + std::to_string(i)).code, 0);
  ASSERT_TRUE(eventually([&] { return nothing_dirty(); }, 20s)) << log_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(requests("PUT").size(), 2u);
  EXPECT_EQ(server_state()["setting"]["email"]["editorFont"], "font-9");

  // The main account has no document of a sub account: nothing is asked.
  fake.clear_journal();
  auto sub = call(*sandbox, "pull_sub_account_settings", {{"accountId", account_id}});
  ASSERT_EQ(sub.code, 0) << sub.value.dump();
  EXPECT_EQ(sub.value, nullptr);
  EXPECT_TRUE(fake.journal_for(kSyncPath).empty());
}

TEST_F(SettingsSyncIpc, TheGateHoldsPushesUntilTheFirstPullAnswers) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.status = 503, .times = 0}});
  sign_in(false);
  ASSERT_TRUE(eventually([&] { return requests("GET").size() >= 4; }, 20s));  // the client's retries
  const auto held = [&] {
    const auto text = log_text();
    std::size_t n = 0;
    for (auto at = text.find("부트스트랩 게이트 닫힘"); at != std::string::npos; at = text.find("부트스트랩 게이트 닫힘", at + 1)) ++n;
    return n;
  };
  const auto held_before = held();
  ASSERT_EQ(setting("email", "autoAdvanced", "next").code, 0);
  ASSERT_TRUE(eventually([&] { return held() > held_before; }, 10s)) << log_text();
  EXPECT_TRUE(requests("PUT").empty());
  EXPECT_EQ(row("email", "autoAdvanced"), "\"next\"|1|0");

  fake.clear_scripts();
  fake.clear_journal();
  auto pulled = call(*sandbox, "pull_settings", Json::object());
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(pulled.value, nullptr);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 10s)) << log_text();
  EXPECT_EQ(requests("GET").at(0).id < requests("PUT").at(0).id, true);
  EXPECT_EQ(put_bodies().at(0)["setting"]["email"],
            (Json{{"autoAdvanced", "next"}, {"viewMode", "thread"}}));
}

TEST_F(SettingsSyncIpc, ASchedulerRoundPullsBeforeItsSweepWhileTheGateIsClosed) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.status = 503, .times = 0}});
  sign_in(false);
  ASSERT_TRUE(eventually([&] { return requests("GET").size() >= 4; }, 20s));  // the client's retries
  ASSERT_EQ(setting("email", "autoAdvanced", "next").code, 0);
  ASSERT_TRUE(eventually([&] { return log_text().find("부트스트랩 게이트 닫힘") != std::string::npos; }, 10s));
  EXPECT_TRUE(requests("PUT").empty());

  // No pull is asked for: the account's next scheduled round finds the gate closed, pulls, and only then sweeps.
  fake.clear_scripts();
  fake.clear_journal();
  auto interval = call(*sandbox, "set_sync_interval", {{"accountId", account_id}, {"intervalSecs", 1}});
  ASSERT_EQ(interval.code, 0) << interval.value.dump();
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 20s)) << log_text();
  ASSERT_FALSE(requests("GET").empty());
  EXPECT_LT(requests("GET").at(0).id, requests("PUT").at(0).id);
  EXPECT_EQ(meta("settings_bootstrapped"), "true");
  EXPECT_EQ(put_bodies().at(0)["setting"]["email"], (Json{{"autoAdvanced", "next"}, {"viewMode", "thread"}}));
}

TEST_F(SettingsSyncIpc, AConflictPullsOnceAndSendsBothChanges) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  sign_in();
  // Another device's write: a new value and a raised version.
  server_document({{"email", {{"viewMode", "thread"}, {"mailUseThread", true}}}}, 4, "\"other\"");
  fake.clear_journal();
  ASSERT_EQ(setting("email", "editorFont", "mono").code, 0);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 2 && nothing_dirty(); }, 10s)) << log_text();
  EXPECT_EQ(requests("PUT").at(0).status, 412);
  ASSERT_EQ(requests("GET").size(), 1u);
  EXPECT_FALSE(requests("GET").at(0).header("If-None-Match").has_value()) << "the pull after a refusal is whole";
  auto rebuilt = put_bodies().at(1)["setting"];
  EXPECT_EQ(rebuilt["email"], (Json{{"editorFont", "mono"}, {"mailUseThread", true}, {"viewMode", "thread"}}));
  EXPECT_EQ(rebuilt["version"], 4);

  // Our own accepted PUT raised the server's version, and the ETag we hold is that document's, so a pull is told
  // "not modified": the next push sends the version the accepted one was answered with and is taken at once.
  std::this_thread::sleep_for(1100ms);
  const auto accepted = server_state()["version"];
  ASSERT_EQ(accepted, 5);
  fake.clear_journal();
  ASSERT_EQ(setting("email", "editorFont", "sans").code, 0);
  ASSERT_TRUE(eventually([&] { return nothing_dirty(); }, 10s)) << log_text();
  EXPECT_EQ(server_state()["setting"]["email"]["editorFont"], "sans");
  ASSERT_EQ(requests("PUT").size(), 1u);
  EXPECT_EQ(requests("PUT").at(0).status, 200);
  EXPECT_EQ(put_bodies().at(0)["setting"]["version"], accepted);

  // A second 412 leaves the row dirty.
  std::this_thread::sleep_for(1100ms);
  fake.script(FakeMatch{.method = "PUT", .path = kSyncPath}, {{.status = 412, .times = 2}});
  ASSERT_EQ(setting("email", "editorFont", "serif").code, 0);
  ASSERT_TRUE(eventually([&] { return log_text().find("push 재시도 412") != std::string::npos; }, 10s));
  EXPECT_EQ(row("email", "editorFont"), "\"serif\"|1|0");
}

TEST_F(SettingsSyncIpc, PullSettingsWithoutAMainAccountAsksNothing) {
  auto answer = call(*sandbox, "pull_settings", Json::object());
  ASSERT_EQ(answer.code, 0);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(fake.journal_for(kSyncPath).empty());
  auto sub = call(*sandbox, "pull_sub_account_settings", {{"accountId", "nobody"}});
  ASSERT_EQ(sub.code, 0);
  EXPECT_EQ(sub.value, nullptr);
  EXPECT_TRUE(fake.journal_for(kSyncPath).empty());

  // A main account without a backend token yet: the pull waits for it, and the web UI is answered null.
  {
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, "
                          "created_at, updated_at) VALUES ('m1', 'm@corp.test', 'M', 'quorvane', 'oauth2', 1, 1, 't', "
                          "'t')"));
  }
  auto waiting = call(*sandbox, "pull_settings", Json::object());
  ASSERT_EQ(waiting.code, 0) << waiting.value.dump();
  EXPECT_EQ(waiting.value, nullptr);
  EXPECT_TRUE(fake.journal_for(kSyncPath).empty());
  EXPECT_NE(log_text().find("pull_settings: rework 토큰 미준비"), std::string::npos);
}

TEST_F(SettingsSyncIpc, CutAnswersRefusedTokensAndServerErrors) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  sign_in();
  std::this_thread::sleep_for(1100ms);
  // Two pulls at once: one asks, the other returns at once.
  fake.clear_journal();
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.delay = 800ms}});
  Called first{};
  std::thread other([&] { first = call(*sandbox, "pull_settings", Json::object()); });
  ASSERT_TRUE(eventually([&] { return requests("GET").size() == 1; }, 5s, 10ms));
  auto second = call(*sandbox, "pull_settings", Json::object());
  other.join();
  EXPECT_EQ(first.value, nullptr);
  EXPECT_EQ(second.value, nullptr);
  EXPECT_EQ(requests("GET").size(), 1u);
  std::this_thread::sleep_for(1100ms);

  server_document({{"email", {{"viewMode", "grid"}}}}, 4, "\"changed\"");
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.truncate_after = 20}});
  auto cut = call(*sandbox, "pull_settings", Json::object());
  EXPECT_EQ(cut.value.value("code", ""), "NETWORK") << cut.value.dump();
  EXPECT_EQ(get("email", "viewMode"), "thread");

  // A refused token: one renewal and one more GET, which applies.
  fake.clear_journal();
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.status = 401}});
  auto renewed = call(*sandbox, "pull_settings", Json::object());
  ASSERT_EQ(renewed.code, 0) << renewed.value.dump();
  EXPECT_EQ(requests("GET").size(), 2u);
  EXPECT_EQ(fake.journal_for("/graphql").size(), 1u);
  EXPECT_EQ(get("email", "viewMode"), "grid");

  // A PUT answered 500 is not repeated and leaves the row dirty.
  std::this_thread::sleep_for(1100ms);
  fake.clear_journal();
  fake.script(FakeMatch{.method = "PUT", .path = kSyncPath}, {{.status = 500}});
  ASSERT_EQ(setting("email", "editorFont", "mono").code, 0);
  ASSERT_TRUE(eventually([&] { return log_text().find("push 1차 실패 (dirty 유지)") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests("PUT").size(), 1u);
  EXPECT_EQ(row("email", "editorFont"), "\"mono\"|1|0");
}

TEST_F(SettingsSyncIpc, TheBackendStoppedDuringAPullAppliesNothing) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  sign_in();
  std::this_thread::sleep_for(1100ms);
  server_document({{"email", {{"viewMode", "grid"}}}}, 4, "\"changed\"");
  fake.clear_journal();
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.hang = true, .times = 0}});
  Called pulled{};
  std::thread waiting([&] { pulled = call(*sandbox, "pull_settings", Json::object()); });
  ASSERT_TRUE(eventually([&] { return !requests("GET").empty(); }, 10s, 10ms));
  fake.stop_backend();
  waiting.join();
  EXPECT_EQ(pulled.value.value("code", ""), "NETWORK") << pulled.value.dump();
  EXPECT_EQ(get("email", "viewMode"), "thread");
  EXPECT_EQ(meta("settings_etag"), "\"\\\"e0\\\"\"");
}

TEST_F(SettingsSyncIpc, AKilledPushIsSentByTheNextStart) {
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  sign_in();
  fake.script(FakeMatch{.method = "PUT", .path = kSyncPath}, {{.hang = true, .times = 0}});
  ASSERT_EQ(setting("email", "editorFont", "mono").code, 0);
  ASSERT_TRUE(eventually([&] { return !requests("PUT").empty(); }, 10s));
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  fake.clear_scripts();
  fake.clear_journal();
  instance = start(*sandbox, "restarted");
  ASSERT_TRUE(eventually([&] { return server_state()["setting"]["email"].value("editorFont", "") == "mono"; }, 30s))
      << log_text();
  EXPECT_TRUE(eventually([&] { return nothing_dirty(); }, 10s));
}

TEST_F(SettingsSyncIpc, DeletingTheDefaultSignaturePushesTheDocumentOnce) {
  fake.control("POST", "/__fake/signatures",
               {{"subject", email}, {"signatures", Json::array({{{"id", "b"}, {"title", "B"}, {"default", true},
                                                                 {"content", "<p>B</p>"}}})}});
  server_document({{"email", {{"viewMode", "thread"}}}}, 3);
  sign_in();
  ASSERT_TRUE(eventually([&] { return row("account", "signatureForNew") == "\"b\"|0|0"; }, 15s));
  std::this_thread::sleep_for(1100ms);
  fake.clear_journal();
  auto deleted = call(*sandbox, "delete_signature_cmd", {{"accountId", account_id}, {"signatureId", "b"}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 10s)) << log_text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(requests("PUT").size(), 1u);
  EXPECT_EQ(put_bodies().at(0)["setting"]["account"]["signatureForNew"], "default");
}

// A sub account with its own backend identity, as a registration leaves it: the "self" identity mark and the
// account's own backend token.
class SubAccountSettingsIpc : public SettingsSyncIpc {
 protected:
  void add_sub_account() {
    const auto pair = fake.issue_tokens(sub_email);
    auto access = account::credential::encrypt(pair.access);
    ASSERT_TRUE(access);
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, color, provider, auth_type, is_default, is_main, created_at, "
        "updated_at) VALUES ('s1', '" + sub_email + "', 'Sub', '#123456', 'quorvane', 'oauth2', 0, 0, 't', 't');"
        "INSERT INTO settings (scope, key, value, dirty, deleted) VALUES ('account:s1', 'registerIdentity', "
        "'\"self\"', 0, 0);"
        "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, token_type, expires_at, "
        "created_at, updated_at) VALUES ('rt-s1', 's1', 'rework', 'brimlet', '" + *access + "', 'JWT', '', 't', 't');"));
  }
  Json sub_state() const { return fake.control("GET", "/__fake/user_setting?subject=" + sub_email, Json::object()); }
  // The server document's account value, "" while there is none.
  std::string server_account_value(const std::string& key) const {
    const auto setting = sub_state()["setting"];
    if (!setting.is_object() || !setting.contains("account") || !setting["account"].is_object()) return "";
    const auto& account = setting["account"];
    return account.contains(key) && account[key].is_string() ? account[key].get<std::string>() : "";
  }
  std::string sub_value(const std::string& key) {
    return scalar_of("SELECT value FROM settings WHERE scope = 'account:s1' AND key = '" + key + "'");
  }

  std::string sub_email = "settings-sub@corp.test";
};

TEST_F(SubAccountSettingsIpc, FirstSynchronisationPullsAndNameChanges) {
  add_sub_account();
  // An edit before any synchronisation: the first one uploads every non-empty value once, at version 2.
  ASSERT_EQ(setting("account:s1", "replyTo", "r@x.test").code, 0);
  ASSERT_EQ(setting("account:s1", "signatureForNew", "sig-1").code, 0);
  ASSERT_TRUE(eventually([&] { return sub_value("subSettingsBootstrapped") == "true"; }, 15s)) << log_text();
  ASSERT_TRUE(eventually([&] { return sub_state()["puts"] >= 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  auto state = sub_state();
  // The first synchronisation is one PUT at version 2. The second edit may be queued only after the first edit's
  // run has had its GET answered and chosen the first synchronisation (SubAccountFirstSyncRace shows both orders);
  // then that edit is pushed on its own, and as a signature choice it is never uploaded, so the document stays as
  // the first PUT made it.
  const auto puts = requests("PUT");
  ASSERT_TRUE(puts.size() == 1 || puts.size() == 2) << state.dump();
  EXPECT_NE(puts.at(0).body.find("\"version\":2"), std::string::npos) << puts.at(0).body;
  if (puts.size() == 2) {
    EXPECT_EQ(puts.at(1).body.find("\"version\":2"), std::string::npos) << puts.at(1).body;
  }
  EXPECT_EQ(state["setting"], (Json{{"account", {{"accountColor", "#123456"}, {"accountName", "Sub"},
                                                 {"replyTo", "r@x.test"}}}}))
      << state.dump();
  EXPECT_EQ(sub_value("subSettingsPushPending"), "<none>");

  // A pull refuses a blank name and a list with a number, and takes the rest.
  fake.control("POST", "/__fake/user_setting",
               {{"subject", sub_email},
                {"setting", {{"account", {{"accountName", "   "}, {"alwaysCc", "cc@x.test"}}},
                             {"email", {{"favoriteMailboxes", Json::array({"INBOX", 3})}}}}},
                {"version", 7}});
  auto pulled = call(*sandbox, "pull_sub_account_settings", {{"accountId", "s1"}});
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(pulled.value, nullptr);
  EXPECT_EQ(scalar_of("SELECT display_name FROM accounts WHERE id = 's1'"), "Sub");
  EXPECT_EQ(sub_value("alwaysCc"), "\"cc@x.test\"");
  EXPECT_EQ(sub_value("favoriteMailboxes"), "<none>");
  const auto text = log_text();
  EXPECT_NE(text.find("pull: account.accountName 형식이 맞지 않아 로컬 유지 account=s1"), std::string::npos);
  EXPECT_NE(text.find("pull: email.favoriteMailboxes 형식이 맞지 않아 로컬 유지 account=s1"), std::string::npos);

  // A new name from the account update travels in the document.
  auto renamed = call(*sandbox, "update_account", {{"accountId", "s1"}, {"request", {{"display_name", "Renamed"}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  ASSERT_TRUE(eventually([&] { return sub_state()["setting"]["account"].value("accountName", "") == "Renamed"; }, 10s))
      << log_text();
  EXPECT_EQ(sub_state()["setting"]["account"]["alwaysCc"], "cc@x.test");
  EXPECT_EQ(sub_state()["version"], 8);  // the document's own version travelled back
}

TEST_F(SubAccountSettingsIpc, AReplyToEditedDuringASlowGetKeepsTheUsersValue) {
  add_sub_account();
  fake.control("POST", "/__fake/user_setting",
               {{"subject", sub_email}, {"setting", {{"account", {{"replyTo", "old@x.test"}}}}}, {"version", 3}});
  ASSERT_EQ(call(*sandbox, "pull_sub_account_settings", {{"accountId", "s1"}}).code, 0);
  ASSERT_EQ(sub_value("replyTo"), "\"old@x.test\"");
  ASSERT_TRUE(eventually([&] { return sub_value("subSettingsPushPending") == "<none>"; }, 10s));

  // Another device changes the address; our pull of it is slow, and the user edits the address meanwhile.
  fake.control("POST", "/__fake/user_setting",
               {{"subject", sub_email}, {"setting", {{"account", {{"replyTo", "server@x.test"}}}}}, {"version", 4}});
  fake.clear_journal();
  fake.script(FakeMatch{.method = "GET", .path = kSyncPath}, {{.delay = 1500ms}});
  Called pulled{};
  std::thread pulling([&] { pulled = call(*sandbox, "pull_sub_account_settings", {{"accountId", "s1"}}); });
  ASSERT_TRUE(eventually([&] { return !requests("GET").empty(); }, 10s));
  ASSERT_EQ(setting("account:s1", "replyTo", "user@x.test").code, 0);
  pulling.join();
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(sub_value("replyTo"), "\"user@x.test\"");
  // The user's edit then reaches the server in a push of its own.
  ASSERT_TRUE(eventually([&] { return server_account_value("replyTo") == "user@x.test"; }, 10s))
      << log_text();
  EXPECT_EQ(sub_value("replyTo"), "\"user@x.test\"");
}

// A run reads the local values before its GET and chooses its branch once the GET has answered: an edit made while
// the GET is out hands the first synchronisation over to the edit's own run, which uploads both values in the one
// PUT at version 2; an edit made once the GET has answered (the PUT is out) was not read, so it costs a second PUT,
// a plain push of it after the first synchronisation.
enum class EditDuring { get, put };

class SubAccountFirstSyncRace : public SubAccountSettingsIpc, public ::testing::WithParamInterface<EditDuring> {};

TEST_P(SubAccountFirstSyncRace, AnEditRacingTheFirstSynchronisationCostsASecondPutOnlyOnceItsGetHasAnswered) {
  add_sub_account();
  const bool during_get = GetParam() == EditDuring::get;
  fake.script(FakeMatch{.method = during_get ? "GET" : "PUT", .path = kSyncPath}, {{.delay = 1500ms}});
  ASSERT_EQ(setting("account:s1", "replyTo", "r@x.test").code, 0);
  ASSERT_TRUE(eventually([&] { return !requests(during_get ? "GET" : "PUT").empty(); }, 10s)) << log_text();
  ASSERT_EQ(setting("account:s1", "alwaysCc", "cc@x.test").code, 0);
  ASSERT_TRUE(eventually([&] { return server_account_value("alwaysCc") == "cc@x.test"; }, 15s)) << log_text();
  ASSERT_TRUE(eventually([&] { return sub_value("subSettingsPushPending") == "<none>"; }, 10s));
  const auto puts = put_bodies();
  ASSERT_EQ(puts.size(), during_get ? 1u : 2u) << sub_state().dump();
  EXPECT_NE(requests("PUT").at(0).body.find("\"version\":2"), std::string::npos) << requests("PUT").at(0).body;
  EXPECT_EQ(puts.at(0)["setting"]["account"].value("replyTo", ""), "r@x.test");
  EXPECT_EQ(puts.at(0)["setting"]["account"].contains("alwaysCc"), during_get) << puts.at(0).dump();
  if (!during_get) {
    EXPECT_EQ(puts.at(1)["setting"]["account"].value("alwaysCc", ""), "cc@x.test");
    EXPECT_EQ(puts.at(1)["setting"]["account"].value("replyTo", ""), "r@x.test");
  }
  EXPECT_EQ(sub_value("subSettingsBootstrapped"), "true");
}

INSTANTIATE_TEST_SUITE_P(Edits, SubAccountFirstSyncRace, ::testing::Values(EditDuring::get, EditDuring::put),
                         [](const auto& info) { return info.param == EditDuring::get ? "WhileItsGetIsOut" : "WhileItsPutIsOut"; });

TEST_F(SubAccountSettingsIpc, APushCutShortByAKilledInstanceIsSentByTheNextStart) {
  add_sub_account();
  fake.control("POST", "/__fake/user_setting",
               {{"subject", sub_email}, {"setting", {{"account", {{"accountName", "Sub"}}}}}, {"version", 3}});
  ASSERT_EQ(call(*sandbox, "pull_sub_account_settings", {{"accountId", "s1"}}).code, 0);
  ASSERT_EQ(sub_value("subSettingsBootstrapped"), "true");
  fake.script(FakeMatch{.method = "PUT", .path = kSyncPath}, {{.hang = true, .times = 0}});
  ASSERT_EQ(setting("account:s1", "alwaysBcc", "b@x.test").code, 0);
  ASSERT_TRUE(eventually([&] { return !requests("PUT").empty(); }, 10s)) << log_text();
  EXPECT_EQ(sub_value("subSettingsPushPending"), "true");
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  fake.clear_scripts();
  instance = start(*sandbox, "restarted");
  ASSERT_TRUE(eventually([&] { return sub_state()["setting"]["account"].value("alwaysBcc", "") == "b@x.test"; }, 30s))
      << log_text();
  EXPECT_TRUE(eventually([&] { return sub_value("subSettingsPushPending") == "<none>"; }, 10s));
}

// Every line at trace level, where documents are written out.
class SettingsSyncTraceIpc : public SettingsSyncIpc {
 protected:
  SettingsSyncTraceIpc() { log_level = "trace"; }
};

TEST_F(SettingsSyncTraceIpc, APrivateFeedAddressNeverReachesTheLog) {
  const std::string secret_url = "https://feeds.example/private/s3cr3tpath/basic.ics";
  server_document({{"calendar", {{"icsSubscriptions", Json::array({{{"url", secret_url}, {"isSync", true}}})}}}}, 3);
  sign_in();
  EXPECT_EQ(get("calendar", "icsSubscriptions"), Json::array({{{"url", secret_url}, {"is_sync", true}}}));
  ASSERT_EQ(setting("calendar", "icsSubscriptions",
                    Json::array({{{"url", secret_url}, {"is_sync", false}, {"display_name", "Team"}}}))
                .code,
            0);
  ASSERT_TRUE(eventually([&] { return requests("PUT").size() == 1 && nothing_dirty(); }, 10s));
  EXPECT_EQ(put_bodies().at(0)["setting"]["calendar"]["icsSubscriptions"][0]["url"], secret_url);
  const auto text = log_text();
  EXPECT_NE(text.find("[settings::sync_client] pull body"), std::string::npos);
  EXPECT_NE(text.find("[settings::sync_client] push body"), std::string::npos);
  EXPECT_NE(text.find("https://feeds.example"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3tpath"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::testing

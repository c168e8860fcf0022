// The server-side mailbox settings as the settings screen meets them, over the IPC socket of a running instance:
// filter rules, forwarding, the vacation reply, the sender lists, the app password and the anti-spam counts, each
// asking the (fake) mailbox service and answering what it holds; the main-account gate; and the faults of the
// backend client (a refused token, a cool-down, retried writes, an answer cut short).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "account/credential.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs commands in a live app instance whose backend is a scriptable fake, and checks both sides:
// the answer a command gives and the HTTP requests it caused. SetUp signs in a main account, adds
// a sub account and empties the fake's journal before a test body starts. A typical step clears
// the journal, perhaps scripts a fault, sends a command and compares the recorded requests.
// Journal and scripts belong to the fixture's one fake, so whatever a step leaves in them carries
// over into the next step's counts and answers.
constexpr const char* kSettingsMachine = "mailbox-settings-machine";
constexpr const char* kSettingsPassword = "mailpw";
// 64 characters, upper-case hex letters and digits, which the count command accepts. The anti-spam
// test derives its refused addresses by changing the case or the length.
const std::string kSettingsHexAddress = std::string(32, 'A') + std::string(32, '7');

class MailboxSettings : public ::testing::Test {
 protected:
  // The order matters: environment before start, app configuration before login, and the sub
  // account after the main one. A skip or a failed assertion here keeps the test body from
  // running, so the bodies can rely on both account ids.
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    // The test process sets its credential key from the same machine name that the sandbox options
    // give the instance, so both work from one name.
    account::credential::testing::reset_key_for_tests(std::string(kSettingsMachine));
    SandboxOptions o{.prefix = "brimlet-mailbox-settings", .machine = kSettingsMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    // This replaces the whole map, so it has to come before the single entries below, which it
    // would otherwise wipe out.
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    // The count service gets an origin of its own, apart from the backend's, which lets a test
    // check that the backend's authorization header is not sent there.
    o.env["BRIMLET_DUSTVEIL_URL"] = fake.other_origin() + "/mail/set_opt.php";
    // Some tests assert that a text is absent from the log; at trace level that absence says the
    // most.
    o.env["BRIMLET_LOG"] = "trace";
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    // Points the sign-in at the loopback IMAP server.
    Json entry = {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", peers.imaps_port},
                  {"AllowMultipleAccounts", "true"}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kSettingsPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    main_id = answer.value["account_id"];
    sub_id = add_dovecot_account(*sandbox, peers, "mailbox-sub", kSettingsPassword);
    ASSERT_FALSE(sub_id.empty());
    // The backend registration runs after the sign-in answers: its token is there once a read goes through.
    ASSERT_TRUE(eventually([&] { return command("get_vacation", Json::object()).code == 0; }, 20s))
        << command("get_vacation", Json::object()).value.dump();
    // Sign-in and the polling above have already left requests behind; tests that count without
    // clearing first rely on this.
    fake.clear_journal();
  }

  // An empty account stands for the main one, so an empty id cannot itself be tested through this
  // helper. The arguments are taken by value, which keeps the added accountId out of the caller's
  // object.
  Called command(const std::string& name, Json args, const std::string& account = "") {
    args["accountId"] = account.empty() ? main_id : account;
    return call(*sandbox, name, args);
  }
  // For checks on member order: Json keeps object members sorted by name, so the order the
  // instance wrote is visible only in the raw text.
  CalledText command_text(const std::string& name, Json args) {
    args["accountId"] = main_id;
    return call_text(*sandbox, name, args);
  }
  void seed(Json box) {
    box["subject"] = email;
    fake.control("POST", "/__fake/mailbox", box);
  }
  Json box() const { return fake.control("GET", "/__fake/mailbox?subject=" + email, Json::object()); }
  // The mailbox service's requests since the journal was cleared, as "METHOD path?query".
  std::vector<std::string> requests() const {
    // Only the prefix without its last slash is cut off, so the path keeps a leading one: a GET of
    // /mailbox/member/acl/find with the query name=x becomes "GET /acl/find?name=x". Control,
    // sign-in and count requests lie outside the prefix and are left out.
    std::vector<std::string> out;
    for (const auto& r : fake.journal()) {
      if (!r.path.starts_with("/mailbox/member/")) continue;
      out.push_back(r.method + " " + r.path.substr(std::string("/mailbox/member").size()) +
                    (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }
  // Takes the path relative to /mailbox/member and returns whole requests, bodies included, in
  // journal order. Filtering by method is needed because reads and writes share paths such as
  // /filter.
  std::vector<FakeRequest> journal_of(const std::string& method, const std::string& path) const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.journal_for("/mailbox/member" + path))
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Reads the file as it stands at the moment of the call; a file that cannot be opened gives an
  // empty string.
  std::string log_text() const {
    std::ifstream in(sandbox->log_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the instance handle goes before the sandbox and the
  // fake it runs against. Keep it declared after both.
  MailPeers peers;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string email = "box-main@corp.test";
  std::string main_id, sub_id;
};

// Without an order the member is left out altogether, not set to null.
Json seeded_rule(std::optional<int> order, const std::string& name) {
  Json r = {{"name", name}, {"rule", {{"conditions", Json::array({{{"test", "from"}, {"value", "a@x.test"}}})},
                                      {"actions", Json::array({{{"action", "move"}, {"arg", "Box"}}})}}}};
  if (order) r["order"] = *order;
  return r;
}

// The steps build on one another: the seeded rules get the ids 10, 11 and 12, of which 11 is
// updated and 12 deleted later, and the greatest seeded order decides where the created rule goes.
TEST_F(MailboxSettings, FilterRulesGoToTheServiceInItsOrderAndComeBackInTheRecordsOwn) {
  Json seeded = Json::array({seeded_rule(3, "three"), seeded_rule(7, "seven"), seeded_rule(std::nullopt, "none")});
  for (std::size_t i = 0; i < seeded.size(); ++i) {
    seeded[i]["id"] = 10 + i;
    seeded[i]["created"] = "2026-01-01";  // a member the record does not know
  }
  seed({{"filters", seeded}});

  auto listed = command_text("list_server_rules", Json::object());
  ASSERT_EQ(listed.code, 0) << listed.text;
  // Cuts out the first rule. Its conditions and actions hold one object each, so the first "},{"
  // is the seam between two rules, and the added 1 keeps the closing brace.
  EXPECT_EQ(listed.text.substr(0, listed.text.find("},{") + 1),
            R"([{"id":10,"order":3,"name":"three","rule":{"conditions":[{"test":"from","value":"a@x.test"}],)"
            R"("actions":[{"action":"move","arg":"Box"}]}})");
  EXPECT_EQ(listed.text.find("created"), std::string::npos);

  // Without an order the new rule goes after the greatest; the body's members are sorted by name.
  Json fresh = seeded_rule(std::nullopt, "new");
  fresh["enabled"] = true;
  fresh["rule"]["conditions"][0]["not"] = false;
  fresh["rule"]["conditions"][0]["option"] = "domain";
  fake.clear_journal();
  auto created = command_text("create_server_rule", {{"dto", fresh}});
  ASSERT_EQ(created.code, 0) << created.text;
  // The list is read first because the order is derived from it: of 3, 7 and none the greatest is
  // 7, so the rule is posted with 8.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /filter", "POST /filter"}));
  auto posted = journal_of("POST", "/filter");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body,
            R"({"enabled":true,"name":"new","order":8,"rule":{"actions":[{"action":"move","arg":"Box"}],)"
            R"("conditions":[{"not":false,"option":"domain","test":"from","value":"a@x.test"}]}})");
  EXPECT_EQ(member_names(created.text), (std::vector<std::string>{"id", "order", "name", "rule", "enabled"}));

  // When the list fails, the rule is created without an order.
  fake.clear_journal();
  // The failures must outlast the client's tries of the GET, since a try that reached the real
  // list would give the rule an order. Matching on GET lets the POST to the same path through.
  fake.script(FakeMatch{.method = "GET", .path = "/mailbox/member/filter"}, {{.status = 500, .times = 4}});
  auto unordered = command("create_server_rule", {{"dto", seeded_rule(std::nullopt, "unordered")}});
  ASSERT_EQ(unordered.code, 0) << unordered.value.dump();
  posted = journal_of("POST", "/filter");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body.find(R"("order":)"), std::string::npos) << posted[0].body;
  fake.clear_scripts();

  // An update carries the record's own id as given; the path names the rule.
  fake.clear_journal();
  Json changed = seeded_rule(5, "renamed");
  // Differs from the 11 in the path, so the check on the body shows that the one id does not
  // overwrite the other.
  changed["id"] = 99;
  auto updated = command("update_server_rule", {{"id", 11}, {"dto", changed}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  auto put = journal_of("PUT", "/filter/11");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_NE(put[0].body.find(R"("id":99)"), std::string::npos) << put[0].body;

  // An empty list is still sent to the service as [] and is not dropped as having nothing to do.
  auto reordered = command("reorder_server_rules", {{"ids", Json::array()}});
  ASSERT_EQ(reordered.code, 0);
  EXPECT_EQ(reordered.value, nullptr);
  ASSERT_EQ(journal_of("PUT", "/filter/reorder").size(), 1u);
  EXPECT_EQ(journal_of("PUT", "/filter/reorder")[0].body, "[]");

  auto deleted = command("delete_server_rule", {{"id", 12}});
  ASSERT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.value, nullptr);
  // A DELETE the service refuses, 404 included, is an error, never null.
  auto again = command("delete_server_rule", {{"id", 12}});
  EXPECT_NE(again.code, 0);
  EXPECT_EQ(again.value.value("message", ""), "error.platform.network.http_status") << again.value.dump();

  // One rule the record cannot hold fails the whole list.
  Json odd = seeded_rule(1, "odd");
  odd["id"] = 50;
  odd["rule"]["conditions"][0]["test"] = "header";
  seed({{"filters", Json::array({seeded_rule(2, "fine"), odd})}});
  auto failed = command("list_server_rules", Json::object());
  EXPECT_NE(failed.code, 0);
  EXPECT_EQ(failed.value.value("message", ""), "error.platform.server.internal");
  EXPECT_TRUE(failed.value.value("detail", "").starts_with("server_rules list 응답 파싱 실패")) << failed.value.dump();

  // A dto the record refuses, or one naming a member twice, never reaches the body.
  fake.clear_journal();
  Json no_rule = {{"name", "x"}};
  EXPECT_NE(command("create_server_rule", {{"dto", no_rule}}).code, 0);
  // Written as raw text over the socket because a Json object cannot hold the same member twice;
  // going through command() would lose the duplicate before it was sent.
  auto client = platform::ipc::IpcClient::connect(sandbox->socket());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"id":1,"cmd":"create_server_rule","args":{"accountId":")" + main_id +
                           R"(","dto":{"rule":{"conditions":[],"actions":[]},"name":"a","name":"b"}}})"
                           "\n"));
  auto line = client->read_line();
  ASSERT_TRUE(line);
  auto twice = platform::ipc::parse_answer(*line);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->ok);
  EXPECT_NE(twice->value.dump().find("duplicate field `name`"), std::string::npos) << *line;
  // Covers both refused creates, as the journal was cleared before the first.
  EXPECT_TRUE(requests().empty());
}

// Each command gets arguments of the shape it expects, so a refusal can be put down to the account
// and not to the request. The 16 commands run against two accounts each, which makes 32 refusals.
TEST_F(MailboxSettings, OnlyTheMainAccountIsServedAndARefusalAsksNobody) {
  struct Call {
    const char* command;
    Json args;
  } calls[] = {
      {"list_server_rules", Json::object()},
      {"get_server_rule", {{"id", 1}}},
      {"create_server_rule", {{"dto", seeded_rule(1, "x")}}},
      {"update_server_rule", {{"id", 1}, {"dto", seeded_rule(1, "x")}}},
      {"delete_server_rule", {{"id", 1}}},
      {"reorder_server_rules", {{"ids", {1, 2}}}},
      {"get_forwarding", Json::object()},
      {"set_forwarding", {{"settings", {{"enabled", true}, {"emails", {"a@x"}}, {"keep_copy", true}}}}},
      {"get_vacation", Json::object()},
      {"set_vacation", {{"settings", {{"enabled", true}, {"subject", "s"}, {"message", "m"}}}}},
      {"delete_vacation", Json::object()},
      {"list_sender_acl", {{"aclType", 1}}},
      {"find_sender_acl", {{"email", "a@x"}}},
      {"add_sender_acl", {{"aclType", 1}, {"subject", "a@x"}}},
      {"update_sender_acl", {{"id", 1}, {"aclType", 1}, {"subject", "a@x"}}},
      {"delete_sender_acl", {{"id", 1}}},
  };
  // Marks where the log stands now. SetUp has already run get_vacation for the main account, so
  // only what is added from here on may be searched for command lines.
  const auto log_before = log_text().size();
  for (const auto& c : calls) {
    // A sub account may not; an id that names no account is not found.
    const Json sub = {{"code", "VALIDATION"}, {"message", "error.account.main_only"}, {"detail", "only the main account can do this"}};
    const Json unknown = {{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}, {"detail", "no account has that id"}};
    // Neither id may be empty, because command() would then use the main account and the call
    // would be served.
    for (const auto& [account, expected] : {std::pair{sub_id, sub}, std::pair{std::string("no-such-account"), unknown}}) {
      auto answer = command(c.command, c.args, account);
      EXPECT_NE(answer.code, 0) << c.command;
      EXPECT_EQ(answer.value, expected) << c.command << " " << account;
    }
  }
  // The app password needs an identity of the account's own; the anti-spam counts answer a text.
  auto password = command("set_app_password", {{"newPassword", "pw"}}, sub_id);
  EXPECT_EQ(password.value.value("message", ""), "error.account.main_only") << password.value.dump();
  // The address is a valid one, so the gate is what refuses. This command's error is a plain
  // string with the code in brackets, not an object with code, message and detail.
  auto counts = command("get_dustveil_count", {{"encryptedEmail", kSettingsHexAddress}}, sub_id);
  EXPECT_NE(counts.code, 0);
  EXPECT_EQ(counts.value, "[VALIDATION] error.account.main_only");
  EXPECT_TRUE(requests().empty());
  // Needs its own check because requests() sees only paths under /mailbox/member/.
  EXPECT_TRUE(fake.journal_for("/mail/set_opt.php").empty());
  // Relies on the log only growing: substr throws if the file has become shorter than the mark.
  const auto added = log_text().substr(log_before);
  for (const auto& c : calls) EXPECT_EQ(added.find(std::string("[CMD] ") + c.command), std::string::npos) << c.command;
}

// A set reads the stored record first, and the two sides decide what follows: nothing stored and
// addresses given is a POST, a stored record and addresses a PUT, a stored record and no addresses
// a DELETE, and nothing on either side sends no write. The steps below go through the four in that
// order.
TEST_F(MailboxSettings, ForwardingPicksItsRequestFromWhatTheServiceHolds) {
  EXPECT_EQ(command("get_forwarding", Json::object()).value, nullptr);

  Json two = {{"enabled", true}, {"emails", {"a@x.test", "b@y.test"}}, {"keep_copy", false}};
  auto created = command_text("set_forwarding", {{"settings", two}});
  ASSERT_EQ(created.code, 0) << created.text;
  EXPECT_EQ(created.text, R"({"enabled":true,"emails":["a@x.test","b@y.test"],"keep_copy":false})");
  ASSERT_EQ(journal_of("POST", "/forward").size(), 1u);
  // The service's form differs from the command's: the addresses are joined into one text with a
  // comma and a space, and keep_copy false becomes the option "delete".
  EXPECT_EQ(journal_of("POST", "/forward")[0].body, R"({"email":"a@x.test, b@y.test","enabled":true,"options":"delete"})");

  // Splitting at the commas gives four pieces, one of them blank; trimming the pieces and dropping
  // the blank one leaves three addresses. The record has no options member, which reads as
  // keep_copy true.
  seed({{"forward", {{"email", "a@x, ,b@y , c@z"}, {"enabled", false}}}});
  auto read = command("get_forwarding", Json::object());
  EXPECT_EQ(read.value, Json({{"enabled", false}, {"emails", {"a@x", "b@y", "c@z"}}, {"keep_copy", true}}));

  fake.clear_journal();
  Json one = {{"enabled", true}, {"emails", {"c@z"}}, {"keep_copy", true}};
  ASSERT_EQ(command("set_forwarding", {{"settings", one}}).code, 0);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /forward", "PUT /forward"}));

  fake.clear_journal();
  // Enabled stays true here, so it is the empty address list that asks for the removal.
  Json none = {{"enabled", true}, {"emails", Json::array()}, {"keep_copy", true}};
  auto removed = command("set_forwarding", {{"settings", none}});
  ASSERT_EQ(removed.code, 0);
  EXPECT_EQ(removed.value, nullptr);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /forward", "DELETE /forward"}));
  fake.clear_journal();
  // The same request again, now with nothing stored: the read alone settles it.
  EXPECT_EQ(command("set_forwarding", {{"settings", none}}).value, nullptr);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /forward"}));

  // A 404 on the read is the client's error, not "no record"; an answer of the wrong kind names its kind.
  fake.script("/mailbox/member/forward", {{.status = 404, .times = 4}});
  auto missing = command("get_forwarding", Json::object());
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.value.value("message", ""), "error.platform.network.http_status");
  fake.clear_scripts();
  // Valid JSON of the wrong kind, so the failure comes from the check of the shape and not from
  // parsing.
  fake.script("/mailbox/member/forward", {{.status = 200, .body = "[1]"}});
  auto array = command("get_forwarding", Json::object());
  EXPECT_EQ(array.value.value("detail", ""), "forwarding 응답 형식 오류: 예상 object, 실제 array");
}

TEST_F(MailboxSettings, VacationIsCreatedThenReplacedAndDeletedWithoutARead) {
  Json settings = {{"enabled", false}, {"subject", "Away"}, {"message", "Back on Monday"}};
  auto created = command_text("set_vacation", {{"settings", settings}});
  ASSERT_EQ(created.code, 0) << created.text;
  EXPECT_EQ(created.text, R"({"enabled":false,"since":null,"until":null,"subject":"Away","message":"Back on Monday"})");
  ASSERT_EQ(journal_of("POST", "/vacation").size(), 1u);
  // The subject and message are sent twice, the second time under ext_ names. The ext_enabled
  // member is true although enabled is false, so it does not follow that flag. Dates left out of
  // the request go out as null.
  EXPECT_EQ(journal_of("POST", "/vacation")[0].body,
            R"({"enabled":false,"ext_enabled":true,"ext_message":"Back on Monday","ext_subject":"Away",)"
            R"("message":"Back on Monday","since":null,"subject":"Away","until":null})");

  fake.clear_journal();
  settings["since"] = "2027-01-02";
  auto replaced = command("set_vacation", {{"settings", settings}});
  ASSERT_EQ(replaced.code, 0) << replaced.value.dump();
  EXPECT_EQ(replaced.value["since"], "2027-01-02");
  // The read finds the record created above, which turns the write into a PUT.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /vacation", "PUT /vacation"}));

  // An empty answer to a write gives back what was sent.
  fake.clear_journal();
  fake.script(FakeMatch{.method = "PUT", .path = "/mailbox/member/vacation"}, {{.status = 200, .body = ""}});
  // The scripted answer is empty, so this new subject can come back only from the request itself.
  settings["subject"] = "Gone";
  EXPECT_EQ(command("set_vacation", {{"settings", settings}}).value["subject"], "Gone");
  fake.clear_scripts();

  fake.clear_journal();
  auto deleted = command("delete_vacation", Json::object());
  ASSERT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.value, nullptr);
  // Unlike a forwarding removal, this one does not look first whether a record exists.
  EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /vacation"}));
  EXPECT_EQ(command("get_vacation", Json::object()).value, nullptr);
}

TEST_F(MailboxSettings, SenderListsAreReadLenientlyAndAnAbsentAddressIsNull) {
  auto added = command_text("add_sender_acl", {{"aclType", 2}, {"subject", "a+b@x.test"}});
  ASSERT_EQ(added.code, 0) << added.text;
  EXPECT_EQ(member_names(added.text), (std::vector<std::string>{"id", "subject", "type"}));
  ASSERT_EQ(journal_of("POST", "/acl").size(), 1u);
  EXPECT_EQ(journal_of("POST", "/acl")[0].body, R"({"subject":"a+b@x.test","type":2})");

  fake.clear_journal();
  // Makes the fake send ids as strings; the command must still answer a whole number, which the
  // code below also reads as one.
  fake.configure({{"acl_id_as_string", true}});
  auto found = command("find_sender_acl", {{"email", "a+b@x.test"}});
  ASSERT_EQ(found.code, 0) << found.value.dump();
  EXPECT_TRUE(found.value["id"].is_number_integer()) << found.value.dump();
  // The plus sign has to be escaped as %2B, because a bare plus in a query is commonly decoded as
  // a space and the search would then be for another address.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /acl/find?name=a%2Bb%40x.test"}));
  EXPECT_EQ(command("find_sender_acl", {{"email", "nobody@x.test"}}).value, nullptr);
  auto listed = command("list_sender_acl", {{"aclType", 2}});
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  // A list without entries is an empty array, whereas an address that is not found is null.
  EXPECT_EQ(command("list_sender_acl", {{"aclType", 1}}).value, Json::array());

  // A server failure after the retries is an error, not "absent".
  fake.script("/mailbox/member/acl/find", {{.status = 500, .times = 0}});
  auto broken = command("find_sender_acl", {{"email", "a+b@x.test"}});
  EXPECT_NE(broken.code, 0);
  fake.clear_scripts();

  // An add cannot make up for an empty answer, because the new id is known to the service alone.
  // The update below can: its id came with the request, so the sent values are given back.
  fake.script(FakeMatch{.method = "POST", .path = "/mailbox/member/acl"}, {{.status = 200, .body = ""}});
  auto no_id = command("add_sender_acl", {{"aclType", 1}, {"subject", "c@x.test"}});
  EXPECT_EQ(no_id.value.value("detail", ""), "sender_acl add 응답에 id 누락") << no_id.value.dump();
  const auto id = found.value["id"].get<std::int64_t>();
  fake.script(FakeMatch{.method = "PUT", .path = "/mailbox/member/acl/" + std::to_string(id)},
              {{.status = 200, .body = ""}});
  auto echoed = command("update_sender_acl", {{"id", id}, {"aclType", 1}, {"subject", "d@x.test"}});
  EXPECT_EQ(echoed.value, Json({{"id", id}, {"subject", "d@x.test"}, {"type", 1}}));
  fake.clear_scripts();
  EXPECT_EQ(command("delete_sender_acl", {{"id", id}}).value, nullptr);
}

TEST_F(MailboxSettings, TheAppPasswordLeavesOnlyInTheRequestBody) {
  // Letters, digits and hyphens are not escaped in JSON, so a plain text search finds the password
  // wherever it appears in a dumped answer or a log.
  const std::string secret = "Zq-app-secret-4711";
  auto changed = command("set_app_password", {{"newPassword", secret}});
  ASSERT_EQ(changed.code, 0) << changed.value.dump();
  auto put = journal_of("PUT", "/passwd");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, R"({"new_pw":")" + secret + R"(","old_pw":""})");

  fake.configure({{"passwd_status", 400}});
  // The second password begins with the first, so one search for the shorter text covers both.
  auto refused = command("set_app_password", {{"newPassword", secret + "-2"}});
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.value.dump().find(secret), std::string::npos);
  instance->stop();  // the log is written whole
  // Walks the whole log folder, so a copy of the password in another file beside the main log is
  // found as well.
  for (const auto& file : std::filesystem::recursive_directory_iterator(sandbox->log_file().parent_path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(secret), std::string::npos) << file.path();
  }
}

TEST_F(MailboxSettings, AntiSpamCountsAskTheServiceOnceOrTwice) {
  auto counts_for = [&](const std::string& address) { return command("get_dustveil_count", {{"encryptedEmail", address}}); };
  auto zero = counts_for(kSettingsHexAddress);
  ASSERT_EQ(zero.code, 0) << zero.value.dump();
  EXPECT_EQ(zero.value, Json({{"week", 0}, {"today", 0}}));
  // A zero from the first request ends the lookup, and both counts are answered as 0. With 12 and
  // 3 seeded below, a second request follows that differs only in its term.
  EXPECT_EQ(fake.journal_for("/mail/set_opt.php").size(), 1u);

  fake.control("POST", "/__fake/dustveil", {{"email", kSettingsHexAddress}, {"week", 12}, {"today", 3}});
  fake.clear_journal();
  auto text = command_text("get_dustveil_count", {{"encryptedEmail", kSettingsHexAddress}});
  ASSERT_EQ(text.code, 0) << text.text;
  EXPECT_EQ(text.text, R"({"week":12,"today":3})");
  auto asked = fake.journal_for("/mail/set_opt.php");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].origin, "other");
  EXPECT_EQ(asked[0].query, "email=" + kSettingsHexAddress + "&opt=count_mail&type=2&term=6&json=1");
  EXPECT_EQ(asked[1].query, "email=" + kSettingsHexAddress + "&opt=count_mail&type=2&term=0&json=1");
  EXPECT_FALSE(asked[0].header("authorization"));

  fake.clear_journal();
  // The first address has the right length but lower-case letters; the second has accepted letters
  // but an odd length of 33. Both are refused before a request is made.
  for (const std::string& bad : {std::string(64, 'a'), std::string(33, 'A')})
    EXPECT_EQ(counts_for(bad).value, "Dustveil: invalid encrypted email");
  EXPECT_TRUE(fake.journal_for("/mail/set_opt.php").empty());

  // Each scripted fault has its own text. The redirect is reported as a status and not followed.
  // Of the 200 answers, the first lacks the error member, the second reports an error and so is
  // rejected despite its count, and the third has a count that is not a whole number.
  struct Scripted {
    FakeAnswer answer;
    const char* text;
  } scripted[] = {
      {{.status = 302, .headers = {{"Location", "https://elsewhere.test/"}}}, "Dustveil: HTTP 302"},
      {{.status = 500}, "Dustveil: HTTP 500"},
      {{.status = 200, .body = R"({"count":5})"}, "Dustveil: invalid count response"},
      {{.status = 200, .body = R"({"error":true,"count":5})"}, "Dustveil: server rejected count request"},
      {{.status = 200, .body = R"({"error":false,"count":12.5})"}, "Dustveil: invalid count value"},
  };
  for (const auto& s : scripted) {
    fake.clear_journal();
    fake.script("/mail/set_opt.php", {s.answer});
    EXPECT_EQ(counts_for(kSettingsHexAddress).value, s.text);
    EXPECT_EQ(fake.journal_for("/mail/set_opt.php").size(), 1u) << s.text;  // never retried
    fake.clear_scripts();
  }

  // A service that never answers costs at most its time limit.
  fake.script("/mail/set_opt.php", {{.hang = true, .times = 0}});
  // A steady clock keeps a change of the system time from distorting the measured wait.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(counts_for(kSettingsHexAddress).value, "Dustveil: count request failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(MailboxSettings, BackendFaultsAreTheClientsOwn) {
  // An expired token: one renewal, one repeat.
  const auto token = [&] {
    // Takes the first request that carries a token and strips the four characters of "JWT " in
    // front of it. With no such request the result is empty.
    for (const auto& r : fake.journal())
      if (auto auth = r.header("authorization"); auth && auth->starts_with("JWT ")) return auth->substr(4);
    return std::string();
  };
  // Needed so that the emptied journal holds a request with the current token. The token must also
  // be read before the journal is cleared again.
  ASSERT_EQ(command("get_vacation", Json::object()).code, 0);
  fake.expire_access(token());
  fake.clear_journal();
  ASSERT_EQ(command("get_vacation", Json::object()).code, 0);
  std::size_t renewals = 0;
  // The comparison adds 1 for a match and 0 otherwise, so other operations on the same path are
  // not counted.
  for (const auto& r : fake.journal_for("/graphql")) renewals += r.operation == "RefreshReworkToken";
  EXPECT_EQ(renewals, 1u);
  EXPECT_EQ(journal_of("GET", "/vacation").size(), 2u);

  // A second 401 after the renewal is the caller's AUTH error.
  fake.script("/mailbox/member/vacation", {{.status = 401, .times = 2}});
  // The two scripted refusals meet the first try and its repeat; a third try would have succeeded,
  // so the error shows that there is none.
  auto refused = command("get_vacation", Json::object());
  EXPECT_EQ(refused.value.value("code", ""), "AUTH") << refused.value.dump();
  EXPECT_EQ(refused.value.value("message", ""), "error.platform.auth.expired");
  fake.clear_scripts();

  // Writes are repeated after a 503 within their three retries.
  fake.clear_journal();
  // Three failures use up the three retries and the last one goes through, which makes four
  // requests.
  fake.script(FakeMatch{.method = "PUT", .path = "/mailbox/member/passwd"}, {{.status = 503, .times = 3}});
  EXPECT_EQ(command("set_app_password", {{"newPassword", "p"}}).code, 0);
  EXPECT_EQ(journal_of("PUT", "/passwd").size(), 4u);
  fake.clear_journal();
  // One failure more and the last retry fails too. The count stays at four, so the client does not
  // try a fifth time.
  fake.script(FakeMatch{.method = "PUT", .path = "/mailbox/member/passwd"}, {{.status = 503, .times = 4}});
  EXPECT_NE(command("set_app_password", {{"newPassword", "p"}}).code, 0);
  EXPECT_EQ(journal_of("PUT", "/passwd").size(), 4u);
  fake.clear_scripts();

  // An answer cut short after the service took the write is an error; the next read shows the service's state.
  fake.script(FakeMatch{.method = "POST", .path = "/mailbox/member/forward"},
              {{.truncate_after = 10}});
  Json settings = {{"enabled", true}, {"emails", {"a@x"}}, {"keep_copy", true}};
  auto cut = command("set_forwarding", {{"settings", settings}});
  EXPECT_EQ(cut.value.value("code", ""), "NETWORK") << cut.value.dump();
  EXPECT_EQ(cut.value.value("message", ""), "error.platform.server.internal");
  fake.clear_scripts();
  // The failed command did store its record. A caller cannot take such an error to mean that
  // nothing was written, and has to read again.
  EXPECT_EQ(command("get_forwarding", Json::object()).value,
            Json({{"enabled", true}, {"emails", {"a@x"}}, {"keep_copy", true}}));

  // A 429 puts the path in its cool-down: the next call is refused without a request.
  fake.clear_journal();
  // The script answers one request only, so the second refusal must come from the client itself.
  // This step stands last because the cool-down would also refuse later calls to the path.
  fake.script("/mailbox/member/acl", {{.status = 429, .headers = {{"Retry-After", "30"}}}});
  EXPECT_NE(command("list_sender_acl", {{"aclType", 1}}).code, 0);
  EXPECT_NE(command("list_sender_acl", {{"aclType", 1}}).code, 0);
  EXPECT_EQ(journal_of("GET", "/acl").size(), 1u);
}

// The company directory behind the recipient fields: own-domain addresses nobody local names are looked up, ten at
// most per call; the main account searches it (a sub account is refused, a one-character query asks nothing); a
// refused token is renewed and the lookup goes on; a broken answer names nobody but fails nothing.
TEST_F(MailboxSettings, TheCompanyDirectoryNamesOwnDomainRecipients) {
  // The entries differ on purpose: one with other letter case and a padded name, one whose name is
  // just its address, one whose address is a number, and one plain.
  fake.control("POST", "/__fake/recipients",
               {{"entries", Json::array({{{"email", "Kim@corp.test"}, {"name", " Kim Minji "}},
                                         {{"email", "park@corp.test"}, {"name", "park@corp.test"}},
                                         {{"email", 7}},
                                         {{"email", "lee@corp.test"}, {"name", "Lee"}}})}});
  Json emails = Json::array({"  kim@corp.test", "park@corp.test", "someone@elsewhere.test", "x@sub.corp.test"});
  // With these eleven there are 13 own-domain addresses against the limit of ten. The other domain
  // and the subdomain do not count as the account's own.
  for (int i = 0; i < 11; ++i) emails.push_back("n" + std::to_string(i) + "@corp.test");
  auto named = command("resolve_recipient_names", {{"emails", emails}});
  ASSERT_EQ(named.code, 0) << named.value.dump();
  // The address comes back as it was asked for, trimmed, not in the directory's spelling, and the
  // name is trimmed too. The entry whose name repeats its address counts as having no name.
  EXPECT_EQ(named.value, Json::parse(R"([{"email":"kim@corp.test","name":"Kim Minji","avatar_url":null}])"));
  EXPECT_EQ(journal_of("GET", "/recipients").size(), 10u) << "12 own-domain addresses without a name, 10 lookups";
  fake.clear_journal();

  auto found = command("recipients_get_company", {{"query", " le "}, {"limit", 5}});
  ASSERT_EQ(found.code, 0) << found.value.dump();
  EXPECT_EQ(found.value, Json::parse(R"([{"email":"lee@corp.test","name":"Lee","avatar_url":null}])"));
  ASSERT_EQ(journal_of("GET", "/recipients").size(), 1u);
  // The spaces around the query are gone before it is sent.
  EXPECT_EQ(journal_of("GET", "/recipients")[0].query, "str=le");
  auto sub = command("recipients_get_company", {{"query", "lee"}, {"limit", 5}}, sub_id);
  EXPECT_EQ(sub.code, 1);
  EXPECT_EQ(sub.value.value("message", ""), "error.account.main_only");
  auto one = command("recipients_get_company", {{"query", "l"}, {"limit", 5}});
  ASSERT_EQ(one.code, 0);
  EXPECT_EQ(one.value, Json::array());
  EXPECT_EQ(journal_of("GET", "/recipients").size(), 1u) << "neither asks the service";

  fake.script("/mailbox/member/recipients", {{.status = 401}});
  auto renewed = command("recipients_get_company", {{"query", "kim"}, {"limit", 5}});
  ASSERT_EQ(renewed.code, 0) << renewed.value.dump();
  EXPECT_EQ(renewed.value.size(), 1u);
  // The search command must report this answer as an error, while resolving names below turns even
  // a failing backend into an empty list with code 0.
  fake.script("/mailbox/member/recipients", {{.status = 200, .body = "{\"not\":\"an array\"}"}});
  auto broken = command("recipients_get_company", {{"query", "kim"}, {"limit", 5}});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.value.value("message", ""), "error.platform.server.internal") << broken.value.dump();
  fake.script("/mailbox/member/recipients", {{.status = 500, .times = 0}});
  auto unnamed = command("resolve_recipient_names", {{"emails", {"lee@corp.test"}}});
  ASSERT_EQ(unnamed.code, 0) << "the backend gone: nothing named, nothing failed";
  EXPECT_EQ(unnamed.value, Json::array());
}

// The directory refusing, slow or cut short: a refusal or a broken answer is the command's error, never a list
// made up of what arrived; a slow answer is waited for; names resolve without failing while it refuses.
TEST_F(MailboxSettings, TheCompanyDirectoryRefusingSlowOrCutShortAnswersNoInventedList) {
  fake.control("POST", "/__fake/recipients",
               {{"entries", Json::array({{{"email", "kim@corp.test"}, {"name", "Kim Minji"}},
                                         {{"email", "lee@corp.test"}, {"name", "Lee"}}})}});
  // Twenty bytes of this body end in the middle of the address, so what arrives is not complete
  // JSON, and no entry may be built from it.
  fake.script("/mailbox/member/recipients", {{.status = 200, .body = R"([{"email":"kim@corp.test","name":"Kim Minji"}])",
                                              .truncate_after = 20}});
  auto cut = command("recipients_get_company", {{"query", "kim"}, {"limit", 5}});
  EXPECT_EQ(cut.code, 1) << cut.value.dump();
  EXPECT_EQ(cut.value.value("message", ""), "error.platform.server.internal") << cut.value.dump();

  fake.script("/mailbox/member/recipients", {{.delay = 1500ms}});  // the real answer, late
  auto slow = command("recipients_get_company", {{"query", "kim"}, {"limit", 5}});
  ASSERT_EQ(slow.code, 0) << slow.value.dump();
  EXPECT_EQ(slow.value, Json::parse(R"([{"email":"kim@corp.test","name":"Kim Minji","avatar_url":null}])"));

  // The cut and the slow search above have left requests in the journal that would spoil the count
  // at the end.
  fake.clear_journal();
  fake.script("/mailbox/member/recipients", {{.status = 429, .headers = {{"Retry-After", "30"}}, .times = 0}});
  auto limited = command("recipients_get_company", {{"query", "lee"}, {"limit", 5}});
  EXPECT_EQ(limited.code, 1) << limited.value.dump();
  EXPECT_EQ(limited.value.value("message", ""), "error.platform.network.rate_limit_exceeded") << limited.value.dump();
  // The directory holds names for both addresses, so the empty list is due to the refusal and not
  // to missing entries.
  auto named = command("resolve_recipient_names", {{"emails", {"lee@corp.test", "kim@corp.test"}}});
  ASSERT_EQ(named.code, 0) << "a refusing directory leaves names unresolved, it fails nothing: " << named.value.dump();
  EXPECT_EQ(named.value, Json::array());
  auto again = command("recipients_get_company", {{"query", "lee"}, {"limit", 5}});
  EXPECT_EQ(again.code, 1) << again.value.dump();
  // Two searches and a resolve of two addresses come to a single request. The script would go on
  // answering 429, so the count alone shows that the later calls stayed inside the client.
  EXPECT_EQ(journal_of("GET", "/recipients").size(), 1u) << "the cool-down after a 429 keeps the later asks at home";
}

}  // namespace
}  // namespace brimlet::testing

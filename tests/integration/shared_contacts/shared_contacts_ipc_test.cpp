// The shared address book's editor as the web UI meets it, over the IPC socket of a running instance whose user
// signed in through the fake backend (its main account holding the backend token the registration gave): a write
// with a photo answered as the cached detail after one change event, the photo shapes refused before anything is
// sent, and the edit permission decided by the workspace's setting and then by the user's role, refused when the
// role lookup fails or answers something else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEditorMachine = "shared-contacts-editor-machine";

class SharedContactsProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peers = mail_peers();
    if (!peers) return;
    ::setenv("SSL_CERT_FILE", peers->tls_ca.c_str(), 1);
    fake = new FakeZeph();
    auto o = password_sign_in_sandbox(*fake, *peers, "brimlet-shared-contacts", kEditorMachine);
    o.env["BRIMLET_ZEPH_SHARED_CONTACTS_URL"] = fake->origin() + "/shared";
    sandbox = new Sandbox(o);
    instance = start(*sandbox, "instance").release();
    events = new Process(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
    // The user signs in; the backend provisions workspace 77 and its registration gives the main account the
    // token the service is asked with.
    const Json entry{{"appconfig_id", 1},
                     {"workspace_id", 77},
                     {"AppServiceHosts", "127.0.0.1"},
                     {"AppServicePort", peers->imaps_port}};
    ASSERT_FALSE(sign_in_with_password(*sandbox, *fake, *events, "boss@corp.test", "mailpw", entry).empty());
  }
  static void TearDownTestSuite() {
    delete events;
    delete instance;
    delete sandbox;
    delete fake;
  }
  void SetUp() override {
    if (fake == nullptr) GTEST_SKIP() << "needs the mail_peers fixture";
    fake->control("DELETE", "/__fake/script", Json::object());
    fake->control("POST", "/__fake/shared_contacts",
                  {{"contacts", Json::parse(R"([{"id":"c1","person":{"display_name":"Mina Kim"},"favorite":true}])")}});
    fake->clear_journal();
  }

  static std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto& line : event_lines(*events))
      if (line.value("event", "") == "db:shared_contacts_changed") {
        EXPECT_EQ(line["payload"].dump(), R"({"account_id":null})");
        ++n;
      }
    return n;
  }
  static std::vector<FakeRequest> requests(const std::string& method, const std::string& path) {
    std::vector<FakeRequest> out;
    for (const auto& r : fake->journal_for(path))
      if (r.method == method) out.push_back(r);
    return out;
  }
  static std::size_t role_lookups() {
    std::size_t n = 0;
    for (const auto& r : fake->journal_for("/graphql"))
      if (r.operation == "getWorkspaceInfo") ++n;
    return n;
  }

  static inline FakeZeph* fake = nullptr;
  static inline Sandbox* sandbox = nullptr;
  static inline Process* instance = nullptr;
  static inline Process* events = nullptr;
};

TEST_F(SharedContactsProgram, AWriteWithAPhotoAnswersTheCachedDetailAfterOneChangeEvent) {
  const std::size_t before = changed_events();
  auto created = call_text(*sandbox, "create_shared_contact",
                           {{"dataJson", R"({"person": {"display_name": "Ko Eun"}, "phones": [{"number": "010"}]})"},
                            {"photoFile", Json::array({Json::array({137, 80, 78, 71}), "image/png", "ko.png"})}});
  ASSERT_EQ(created.code, 0) << created.text;
  EXPECT_EQ(member_names(created.text),
            (std::vector<std::string>{"id", "display_name", "emails", "phones", "avatar_url", "favorite", "ai", "recent",
                                      "deleted", "categories", "raw_json"}));
  const auto detail = Json::parse(created.text);
  EXPECT_EQ(detail["id"], "1001");
  EXPECT_EQ(detail["phones"].dump(), R"([{"number":"010","primary":false}])");
  auto posted = requests("POST", "/shared/contact");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("user-email"), std::optional<std::string>("boss@corp.test"));
  EXPECT_EQ(posted[0].parts[1]["size"], 4);
  EXPECT_EQ(posted[0].parts[1]["filename"], "ko.png");
  ASSERT_TRUE(eventually([&] { return changed_events() == before + 1; }, 10s));

  // The photo removed by the update, the cache following.
  auto updated = call(*sandbox, "update_shared_contact",
                      {{"id", "1001"}, {"dataJson", R"({"person": {"display_name": "Ko Eun"}})"}, {"photoDelete", true}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  EXPECT_FALSE(updated.value.contains("avatar_url"));
  EXPECT_EQ(requests("PUT", "/shared/contact/1001").at(0).parts[0]["value"], R"({"person":{"display_name":"Ko Eun"},"photo":null})");
  auto db = open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(db, "SELECT coalesce(avatar_url, 'none') FROM shared_contacts WHERE id = '1001'"), "none");
  ASSERT_TRUE(eventually([&] { return changed_events() == before + 2; }, 10s));

  // The service refusing the document: CONTACT_VALIDATION, and no event.
  auto refused = call(*sandbox, "merge_shared_contact", {{"id", "1001"}, {"dataJson", "[]"}});
  ASSERT_EQ(refused.code, 1);
  EXPECT_EQ(refused.value["code"], "CONTACT_VALIDATION") << refused.value.dump();
  auto listed = call(*sandbox, "get_shared_contact_counts", Json::object());  // a later answer: events before it are out
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  EXPECT_EQ(changed_events(), before + 2);
}

TEST_F(SharedContactsProgram, PhotoShapesTheRecordDoesNotTakeAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* args;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"dataJson":"{}","photoFile":[[1],"image/png"]})", "invalid length 2"},
      {R"({"dataJson":"{}","photoFile":{"bytes":[1],"mime_type":"image/png"}})", "missing field `file_name`"},
      {R"({"dataJson":"{}","photoFile":{"bytes":[1],"bytes":[2],"mime_type":"image/png","file_name":"a"}})", "duplicate field `bytes`"},
      {R"({"dataJson":"{}","photoFile":{"bytes":"AQ==","mime_type":"image/png","file_name":"a"}})", "expected a sequence of bytes"},
      {R"({"dataJson":"{}","photoFile":{"bytes":[256],"mime_type":"image/png","file_name":"a"}})", "expected u8"},
      {R"({"dataJson":"{}","photoFile":"a.png"})", "expected struct PhotoFilePayload"},
  };
  // Raw frames: a key written twice is seen only by the instance's own reader.
  auto client = platform::ipc::IpcClient::connect(sandbox->socket());
  ASSERT_TRUE(client);
  int id = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(client->send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"create_shared_contact","args":)" +
                             c.args + "}\n"));
    auto line = client->read_line();
    ASSERT_TRUE(line) << c.args;
    auto answer = platform::ipc::parse_answer(*line);
    ASSERT_TRUE(answer) << *line;
    EXPECT_FALSE(answer->ok) << *line;
    const std::string text = answer->value.dump();
    EXPECT_NE(text.find("photoFile"), std::string::npos) << *line;
    EXPECT_NE(text.find(c.reason), std::string::npos) << *line;
  }
  auto no_flag = run(*sandbox, {"call", "update_shared_contact", R"({"id":"c1","dataJson":"{}"})"});
  EXPECT_EQ(no_flag.code, 1);
  EXPECT_NE(no_flag.err.find("photoDelete"), std::string::npos) << no_flag.err;
  EXPECT_TRUE(requests("POST", "/shared/contact").empty());
  EXPECT_TRUE(requests("PUT", "/shared/contact/c1").empty());
}

TEST_F(SharedContactsProgram, TheEditPermissionFollowsTheWorkspaceSettingThenTheRole) {
  struct Case {
    const char* name;
    Json config;
    std::optional<Json> role;  // none: the workspace is unknown to the role lookup
    bool allowed;
    std::size_t lookups;
  };
  const Json closed = {{"crm_contacts", {{"editable_by_user", false}}}};
  const std::vector<Case> cases = {
      {"open to users", {{"crm_contacts", {{"editable_by_user", true}}}}, Json("member"), true, 0},
      {"no setting", Json::object(), Json("member"), true, 0},
      {"an ordinary member", closed, Json("member"), false, 1},
      {"an admin", closed, Json("admin"), true, 1},
      {"the owner", closed, Json("owner"), true, 1},
      {"a role in another case", closed, Json("Admin"), false, 1},
      {"a number for a role", closed, Json(5), false, 1},
      {"no role", closed, Json(nullptr), false, 1},
      {"an unknown workspace", closed, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    fake->clear_journal();
    fake->set_workspace("77", c.config);
    if (c.role) fake->control("POST", "/__fake/workspace_role", {{"workspace_id", 77}, {"role", *c.role}});
    else fake->control("POST", "/__fake/workspace_role", {{"workspace_id", 77}});
    auto answer = call(*sandbox, "get_shared_contact_edit_permission", Json::object());
    ASSERT_EQ(answer.code, 0) << c.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value, Json(c.allowed)) << c.name;
    EXPECT_EQ(role_lookups(), c.lookups) << c.name;
  }
  // The lookup as sent: the query text of its fixed 161 characters and the workspace as a number.
  for (const auto& r : fake->journal_for("/graphql")) {
    if (r.operation != "getWorkspaceInfo") continue;
    EXPECT_EQ(Json::parse(r.body)["query"].get<std::string>().size(), 161u);
    EXPECT_EQ(r.variables.dump(), R"({"workspaceId":77})");
    EXPECT_EQ(r.header("Authorization").value_or("").substr(0, 4), "JWT ");
  }
}

TEST_F(SharedContactsProgram, AFailingRoleLookupOrWorkspaceDocumentNeverAllowsEditing) {
  fake->set_workspace("77", {{"crm_contacts", {{"editable_by_user", false}}}});
  fake->control("POST", "/__fake/workspace_role", {{"workspace_id", 77}, {"role", "admin"}});
  // A server error, tried again (the lookup only reads), then an answer cut short: no role, so no editing.
  fake->script(FakeMatch{.operation = "getWorkspaceInfo"}, {{.status = 503, .body = "down", .times = 4},
                                                            {.status = 200, .json = Json::parse(R"({"data":{"getWorkspaceInfo":{"role":"admin"}}})"),
                                                             .truncate_after = 12}});
  for (const char* what : {"server error", "cut answer"}) {
    auto answer = call(*sandbox, "get_shared_contact_edit_permission", Json::object());
    ASSERT_EQ(answer.code, 0) << what << ": " << answer.value.dump();
    EXPECT_EQ(answer.value, Json(false)) << what;
  }
  EXPECT_GE(role_lookups(), 5u);
  // Without the workspace document there is no decision at all: an error, not a refusal passed off as one.
  fake->script(FakeMatch{.method = "POST", .path = "/v1/provisioning/workspace"}, {{.status = 500, .body = "down"}});
  auto failed = call(*sandbox, "get_shared_contact_edit_permission", Json::object());
  ASSERT_EQ(failed.code, 1);
  EXPECT_EQ(failed.value["code"], "NETWORK") << failed.value.dump();
  EXPECT_EQ(failed.value["message"], "error.shared_contacts.workspace_config_unavailable") << failed.value.dump();
  EXPECT_EQ(failed.value.dump().find("HTTP"), std::string::npos) << "the status line stays in the log";
}

}  // namespace
}  // namespace brimlet::testing

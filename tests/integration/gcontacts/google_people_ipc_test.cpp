// A Gmail account's contacts through the running program: sync_contacts_cmd stores the fake's persons and their
// labels, the label commands reach the People API, and each contact command's push runs behind its answer, told by
// its events, while quick edits during a push make one more push and not one each.
#include <gtest/gtest.h>

#include <thread>

#include "db/encryption.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string base64(const std::string& bytes) { return db::encryption::encode_base64(bytes, true); }

class GooglePeopleIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gpeople", .machine = "gpeople-machine",
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    sandbox = std::make_unique<Sandbox>(o);
    {
      auto first = start(*sandbox, "setup");
      ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
      first->stop();
    }
    write_main_account(*sandbox);
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    fake.set_gmail_mailbox({{"email", email}, {"messages", Json::array()}, {"history_id", 10}});
    fake.control("POST", "/__fake/people",
                 {{"email", email}, {"count", 1234}, {"groups", {{{"name", "Team"}, {"members", {0, 1}}}}}});
    instance = start(*sandbox, "instance");
    auto signed_in =
        call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    ASSERT_FALSE(account.empty());
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  Json server() { return fake.control("GET", "/__fake/people?email=" + email); }
  Json server_person(const std::string& resource) {
    const Json all = server();
    for (const auto& p : all["persons"]) {
      if (p.value("resourceName", "") == resource) return p;
    }
    return nullptr;
  }
  // The commands' pushes that have ended, each as its "contacts:auto_sync_completed" payload.
  std::vector<Json> pushes_ended(const Process& events) {
    std::vector<Json> out;
    for (const auto& e : event_lines(events)) {
      if (e.value("event", "") == "contacts:auto_sync_completed" && e["payload"].value("trigger", "") == "gmail_push") {
        out.push_back(e["payload"]);
      }
    }
    return out;
  }
  std::size_t count_events(const Process& events, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : event_lines(events)) n += e.value("event", "") == name ? 1 : 0;
    return n;
  }
  // Waits for the push a command started: one more completed push than `before`, and it succeeded.
  void expect_push_ended(const Process& events, std::size_t before, const std::string& what) {
    ASSERT_TRUE(eventually([&] { return pushes_ended(events).size() > before; }, 30s)) << what << ": " << events.out();
    const auto ended = pushes_ended(events);
    EXPECT_EQ(ended[before].value("account_id", ""), account) << what;
    EXPECT_EQ(ended[before].value("ok", false), true) << what << ": " << ended[before].dump();
  }
  std::string book() { return q("SELECT id FROM address_books WHERE account_id = '" + account + "'"); }
  std::string create(const std::string& name) {
    const Json request = {{"address_book_id", book()},
                          {"display_name", name},
                          {"fields", Json::array({{{"type", "name"}, {"first_name", name}, {"last_name", "Park"}},
                                                  {{"type", "email"}, {"label", "work"}, {"address", "mina@x.test"}}})}};
    auto made = call(*sandbox, "create_contact_cmd", {{"accountId", account}, {"request", request}});
    EXPECT_EQ(made.code, 0) << made.value.dump();
    return made.code == 0 ? made.value.get<std::string>() : "";
  }
  int update(const std::string& id, const Json& request) {
    auto done = call(*sandbox, "update_contact_cmd", {{"accountId", account}, {"contactId", id}, {"request", request}});
    EXPECT_EQ(done.code, 0) << done.value.dump();
    return done.code;
  }
  // The bodies of the journal's requests to `path_end`, in order.
  std::vector<Json> bodies_to(const std::string& path_end) {
    std::vector<Json> out;
    for (const auto& r : fake.journal()) {
      if (r.path.ends_with(path_end)) out.push_back(Json::parse(r.body, nullptr, false));
    }
    return out;
  }

  const std::string email = "pia@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string account;
};

TEST_F(GooglePeopleIpc, SyncContactsStoresThePersonsAndTheLabelCommandsReachTheServer) {
  auto synced = call_text(*sandbox, "sync_contacts_cmd", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.text;
  EXPECT_EQ(synced.text, R"({"address_books_synced":1,"contacts_synced":1234})");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE account_id = '" + account + "'"), "1234");
  auto categories = call_text(*sandbox, "list_contact_categories_cmd", {{"accountId", account}});
  ASSERT_EQ(categories.code, 0) << categories.text;
  EXPECT_EQ(categories.text, R"([{"name":"Team","count":2}])");

  auto made = call(*sandbox, "create_contact_label_cmd", {{"accountId", account}, {"name", "Friends"}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  EXPECT_EQ(made.value.dump().find("unavailable"), std::string::npos);
  const Json server = fake.control("GET", "/__fake/people?email=" + email);
  bool on_server = false;
  for (const auto& g : server["groups"]) on_server |= g.value("name", "") == "Friends";
  EXPECT_TRUE(on_server) << server["groups"].dump();
}

// Create, edit, photo and delete, each through its command: the answer comes first, the push follows with its
// started and completed events and "db:contacts_changed", and the server ends with what the user did.
TEST_F(GooglePeopleIpc, EachContactCommandIsPushedBehindItsAnswerAndToldByItsEvents) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));

  const std::string id = create("Mina");
  ASSERT_FALSE(id.empty());
  expect_push_ended(*events, 0, "create");
  const std::string resource = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  ASSERT_TRUE(resource.starts_with("people/")) << resource;
  Json person = server_person(resource);
  ASSERT_TRUE(person.is_object()) << resource;
  bool tagged = false;
  for (const auto& d : person.value("clientData", Json::array())) {
    tagged |= d.value("key", "") == "brimlet.localId" && d.value("value", "") == id;
  }
  EXPECT_TRUE(tagged) << "the create carries the row's id: " << person.dump();

  const std::string etag_before_edit = person.value("etag", "");
  fake.clear_journal();
  ASSERT_EQ(update(id, {{"display_name", "Mina Edited"},
                        {"fields", Json::array({{{"type", "name"}, {"first_name", "Mina"}, {"last_name", "Edited"}}})}}),
            0);
  expect_push_ended(*events, 1, "edit");
  const auto patches = bodies_to(":updateContact");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].value("etag", ""), etag_before_edit) << "patched with the etag just read";
  person = server_person(resource);
  EXPECT_EQ(person["names"][0].value("familyName", ""), "Edited") << person.dump();

  const std::string photo("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 24);
  ASSERT_EQ(update(id, {{"photo", {{"base64", base64(photo)}, {"mime", "image/jpeg"}}}}), 0);
  expect_push_ended(*events, 2, "photo");
  const Json after_photo = server();
  EXPECT_EQ(after_photo["photos"].value(resource, ""), base64(photo)) << after_photo["photos"].dump();
  EXPECT_EQ(q("SELECT photo_dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");

  auto gone = call(*sandbox, "delete_contact_cmd", {{"accountId", account}, {"contactId", id}});
  ASSERT_EQ(gone.code, 0) << gone.value.dump();
  expect_push_ended(*events, 3, "delete");
  EXPECT_TRUE(server_person(resource).is_null()) << "deleted on the server";
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + id + "'"), "0");

  EXPECT_EQ(count_events(*events, "contacts:auto_sync_started"), 4u) << events->out();
  EXPECT_GE(count_events(*events, "db:contacts_changed"), 4u) << events->out();
}

// Ten edits while a push is under way: they make one more push, not one each, and the server ends with the last.
TEST_F(GooglePeopleIpc, TenQuickEditsDuringAPushMakeOneMorePush) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string id = create("Mina");
  ASSERT_FALSE(id.empty());
  expect_push_ended(*events, 0, "create");
  const std::string resource = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");

  // The first edit's push sends its edit, then waits on the listing while the other nine are saved.
  fake.script(FakeMatch{.method = "GET", .path = "/google/people/v1/people/me/connections"},
              {FakeAnswer{.delay = 8s}});
  fake.clear_journal();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(update(id, {{"fields", Json::array({{{"type", "name"}, {"first_name", "Mina"},
                                                   {"last_name", "Edit" + std::to_string(i)}}})}}),
              0);
  }
  ASSERT_TRUE(eventually([&] { return pushes_ended(*events).size() >= 3; }, 60s)) << events->out();
  // Nothing more comes once the second push is over.
  std::this_thread::sleep_for(1s);
  const auto ended = pushes_ended(*events);
  EXPECT_EQ(ended.size(), 3u) << "one push for the create, two for the ten edits: " << events->out();
  for (const auto& e : ended) EXPECT_EQ(e.value("ok", false), true) << e.dump();
  EXPECT_EQ(count_events(*events, "contacts:auto_sync_started"), 3u);
  EXPECT_EQ(bodies_to(":updateContact").size(), 2u);
  EXPECT_EQ(server_person(resource)["names"][0].value("familyName", ""), "Edit10");
  EXPECT_EQ(q("SELECT dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");
}

}  // namespace
}  // namespace brimlet::testing

// A Gmail account's contacts through the running program: sync_contacts_cmd stores the fake's persons and their
// labels, the label commands reach the People API, and each contact command's push runs behind its answer, told by
// its events, while quick edits during a push make one more push and not one each; a create answered with anything
// but the person made, or cut by a kill, is reported and reaches the server once.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "db/encryption.h"
#include "integration/gcal/gmail_program.h"
#include "integration/gcontacts/tagged_persons.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string base64(const std::string& bytes) { return db::encryption::encode_base64(bytes, true); }

class GooglePeopleIpc : public GmailProgram {
 protected:
  void SetUp() override {
    GmailProgram::SetUp();
    if (HasFatalFailure()) return;
    fake.control("POST", "/__fake/people",
                 {{"email", email}, {"count", 1234}, {"groups", {{{"name", "Team"}, {"members", {0, 1}}}}}});
    launch();
    account = sign_in(0);
    ASSERT_FALSE(account.empty());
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
  std::vector<Json> pushes_ended() {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events)) {
      if (e.value("event", "") == "contacts:auto_sync_completed" && e["payload"].value("trigger", "") == "gmail_push") {
        out.push_back(e["payload"]);
      }
    }
    return out;
  }
  std::size_t count_events(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : event_lines(*events)) n += e.value("event", "") == name ? 1 : 0;
    return n;
  }
  // Waits for the push a command started: one more completed push than `before`, and it succeeded.
  void expect_push_ended(std::size_t before, const std::string& what) {
    ASSERT_TRUE(eventually([&] { return pushes_ended().size() > before; }, 30s)) << what << ": " << events->out();
    const auto ended = pushes_ended();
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
  // After the first sync, a contact made through the command and pushed: its row id and the server's name for it.
  std::pair<std::string, std::string> pushed_new_contact(const std::string& name) {
    EXPECT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
    const std::string id = create(name);
    if (id.empty()) return {};
    expect_push_ended(0, "create");
    return {id, q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'")};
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

  // The "db:contact_sync_failed" payloads the windows heard for a contact.
  std::vector<Json> failures_of(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events)) {
      if (e.value("event", "") == "db:contact_sync_failed" && e["payload"].value("contact_id", "") == id) {
        out.push_back(e["payload"]);
      }
    }
    return out;
  }
  // Each contact is on the server exactly once (one person carries its id) and its row holds that person.
  void expect_on_server_once(const std::vector<std::string>& ids) {
    auto tagged = persons_by_tag(server());
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(tagged[id].size(), 1u) << "persons carrying the contact's id";
      EXPECT_EQ(q("SELECT IFNULL(url, '-') FROM raw_contacts WHERE id = '" + id + "'"), tagged[id].front());
    }
  }
  void kill_instance() {
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  }

  static constexpr const char* kCreatePath = "/google/people/v1/people:createContact";
  std::string account;
};

// The program holds an uncertain create for a few seconds instead of five minutes, so that a test can see the
// recovery that follows the hold without waiting it out.
class GooglePeopleIpcShortHold : public GooglePeopleIpc {
 protected:
  GooglePeopleIpcShortHold() { extra_env["BRIMLET_PEOPLE_CREATE_HOLD_SECONDS"] = "8"; }
  // An uncertain create waits this long before the program looks on the server for the id it carries.
  static constexpr auto kCreateHold = 9s;
};

TEST_F(GooglePeopleIpc, SyncContactsStoresThePersonsAndTheLabelCommandsReachTheServer) {
  auto synced = call_text(*sandbox, "sync_contacts_cmd", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.text;
  EXPECT_EQ(synced.text, R"({"address_books_synced":1,"contacts_synced":1234,"unreached":[]})");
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

// The People API refuses the token once: the program has it renewed once through the main account's backend
// session and runs the whole pass again with the new one, and the command answers as if nothing had happened.
TEST_F(GooglePeopleIpc, ARefusedTokenIsRenewedOnceAndThePassRunsAgain) {
  const std::string connections = "/google/people/v1/people/me/connections";
  // After the sign-in's own passes (the command waits for them on the account's contact lock).
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  // A token stored in the last minute is taken to be renewed already and is tried once more as it is: this one
  // was stored earlier.
  {
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("UPDATE oauth_tokens SET updated_at = '2026-01-01T00:00:00.000000+00:00' WHERE account_id = '" +
                          account + "' AND service = 'gmail_api'"));
  }
  fake.clear_journal();
  fake.script(FakeMatch{.method = "GET", .path = connections},
              {FakeAnswer{.status = 401, .json = Json{{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}}}});
  auto synced = call_text(*sandbox, "sync_contacts_cmd", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.text;
  EXPECT_EQ(synced.text, R"({"address_books_synced":1,"contacts_synced":0,"unreached":[]})");

  std::vector<std::string> listing_tokens;
  std::size_t renewals = 0, renewal_at = 0;
  for (const auto& r : fake.journal()) {
    if (r.path == "/graphql" && r.body.find("obtainAccessToken") != std::string::npos) {
      ++renewals;
      renewal_at = listing_tokens.size();
    }
    if (r.method != "GET" || r.path != connections) continue;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") listing_tokens.push_back(value);
    }
  }
  ASSERT_EQ(renewals, 1u);
  ASSERT_EQ(listing_tokens.size(), 2u) << "the refused listing, then the rerun's";
  EXPECT_EQ(renewal_at, 1u) << "renewed after the refusal, before the listing again";
  EXPECT_NE(listing_tokens[1], listing_tokens[0]);
}

// Create, edit, photo and delete, each through its command: the answer comes first, the push follows with its
// started and completed events and "db:contacts_changed", and the server ends with what the user did.
TEST_F(GooglePeopleIpc, EachContactCommandIsPushedBehindItsAnswerAndToldByItsEvents) {
  const auto [id, resource] = pushed_new_contact("Mina");
  ASSERT_FALSE(id.empty());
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
  expect_push_ended(1, "edit");
  const auto patches = bodies_to(":updateContact");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].value("etag", ""), etag_before_edit) << "patched with the etag just read";
  person = server_person(resource);
  EXPECT_EQ(person["names"][0].value("familyName", ""), "Edited") << person.dump();

  const std::string photo("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 24);
  ASSERT_EQ(update(id, {{"photo", {{"base64", base64(photo)}, {"mime", "image/jpeg"}}}}), 0);
  expect_push_ended(2, "photo");
  const Json after_photo = server();
  EXPECT_EQ(after_photo["photos"].value(resource, ""), base64(photo)) << after_photo["photos"].dump();
  EXPECT_EQ(q("SELECT photo_dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");

  auto gone = call(*sandbox, "delete_contact_cmd", {{"accountId", account}, {"contactId", id}});
  ASSERT_EQ(gone.code, 0) << gone.value.dump();
  expect_push_ended(3, "delete");
  EXPECT_TRUE(server_person(resource).is_null()) << "deleted on the server";
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + id + "'"), "0");

  EXPECT_EQ(count_events("contacts:auto_sync_started"), 4u) << events->out();
  EXPECT_GE(count_events("db:contacts_changed"), 4u) << events->out();
}

// A contact made with a display name and an address, no name field: the person carries that name, a rename reaches
// it too, and a pull keeps calling the contact by it, not by its address.
TEST_F(GooglePeopleIpc, ADisplayNameWithoutANameFieldIsThePersonsName) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  const Json request = {{"address_book_id", book()},
                        {"display_name", "Nora Nameless"},
                        {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "nora@x.test"}}})}};
  auto made = call(*sandbox, "create_contact_cmd", {{"accountId", account}, {"request", request}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  const std::string id = made.value.get<std::string>();
  expect_push_ended(0, "create");
  const std::string resource = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  Json person = server_person(resource);
  ASSERT_TRUE(person.is_object()) << resource;
  EXPECT_EQ(person["names"][0].value("displayName", ""), "Nora Nameless") << person.dump();

  ASSERT_EQ(update(id, {{"display_name", "Nora Named"}}), 0);
  expect_push_ended(1, "rename");
  person = server_person(resource);
  EXPECT_EQ(person["names"][0].value("displayName", ""), "Nora Named") << person.dump();
  EXPECT_EQ(person["emailAddresses"][0].value("value", ""), "nora@x.test") << person.dump();

  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  auto shown = call(*sandbox, "get_contact_cmd", {{"contactId", id}});
  ASSERT_EQ(shown.code, 0) << shown.value.dump();
  EXPECT_EQ(shown.value.value("display_name", ""), "Nora Named") << shown.value.dump();
}

// Ten edits while a push is under way: they make one more push, not one each, and the server ends with the last.
TEST_F(GooglePeopleIpc, TenQuickEditsDuringAPushMakeOneMorePush) {
  const auto [id, resource] = pushed_new_contact("Mina");
  ASSERT_FALSE(id.empty());

  // The first edit's push sends its edit, then waits on the listing while the other nine are saved.
  fake.script(FakeMatch{.method = "GET", .path = "/google/people/v1/people/me/connections"},
              {FakeAnswer{.delay = 8s}});
  fake.clear_journal();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(update(id, {{"fields", Json::array({{{"type", "name"}, {"first_name", "Mina"},
                                                   {"last_name", "Edit" + std::to_string(i)}}})}}),
              0);
  }
  ASSERT_TRUE(eventually([&] { return pushes_ended().size() >= 3; }, 60s)) << events->out();
  // Nothing more comes once the second push is over.
  std::this_thread::sleep_for(1s);
  const auto ended = pushes_ended();
  EXPECT_EQ(ended.size(), 3u) << "one push for the create, two for the ten edits: " << events->out();
  for (const auto& e : ended) EXPECT_EQ(e.value("ok", false), true) << e.dump();
  EXPECT_EQ(count_events("contacts:auto_sync_started"), 3u);
  EXPECT_EQ(bodies_to(":updateContact").size(), 2u);
  EXPECT_EQ(server_person(resource)["names"][0].value("familyName", ""), "Edit10");
  EXPECT_EQ(q("SELECT dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");
}

// The create hold long enough to outlast a restart and a sync on a loaded machine, and short enough to wait out.
class GooglePeopleIpcHeldCreate : public GooglePeopleIpc {
 protected:
  GooglePeopleIpcHeldCreate() { extra_env["BRIMLET_PEOPLE_CREATE_HOLD_SECONDS"] = "30"; }
  static constexpr auto kCreateHold = 30s;
};

// The program is killed while a create's request waits for its answer; the server applies it afterwards. Started
// again, the program sends the create no second time: the row is held for the create hold, then linked to the
// person the create made (found by the row's id it carries), and the store has one row for it (the copy the pull
// brought meanwhile goes).
TEST_F(GooglePeopleIpcHeldCreate, AKillWhileACreateWaitsForItsAnswerLeavesOnePersonAndOneRow) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  confirm_onboarding(account);
  const std::string create_path = "/google/people/v1/people:createContact";
  fake.script(FakeMatch{.method = "POST", .path = create_path}, {FakeAnswer{.delay = 3s}});
  fake.clear_journal();
  const std::string id = create("Lost");
  ASSERT_FALSE(id.empty());
  auto creates = [&] { return fake.journal_for(create_path).size(); };
  ASSERT_TRUE(eventually([&] { return creates() == 1; }, 30s));
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  ASSERT_TRUE(eventually([&] { return server()["persons"].size() == 1235; }, 30s)) << "the server applied it";

  launch("restarted");
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  EXPECT_EQ(creates(), 1u) << "never sent twice";
  EXPECT_EQ(q("SELECT IFNULL(url, '-') FROM raw_contacts WHERE id = '" + id + "'"), "-") << "held";

  // Past the hold, a sync looks on the server for the person the create carried the row's id to.
  std::string url;
  EXPECT_TRUE(eventually([&] {
    EXPECT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
    url = q("SELECT IFNULL(url, '-') FROM raw_contacts WHERE id = '" + id + "'");
    return url != "-";
  }, kCreateHold + 60s, 1s));
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(server()["persons"].size(), 1235u);
  ASSERT_TRUE(url.starts_with("people/")) << url;
  EXPECT_EQ(server_person(url).value("names", Json::array())[0].value("givenName", ""), "Lost");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE display_name LIKE 'Lost%'"), "1") << "the pulled twin went";
}

// Each create is answered with something that is not the person made: a 500, an empty object, text that is not
// JSON, members of the wrong types, 100 MB, and a person nested 10,000 levels deep; half of them the server carried
// out before it answered so. Each push ends as failed and names its contact, which stays unlinked. Started again
// and past the create hold, the program links those the server made (by the id each create carries) and sends the
// others once more: the server holds each contact exactly once.
TEST_F(GooglePeopleIpcShortHold, ACreateAnsweredWithoutTheCreatedPersonIsReportedAndReachesTheServerOnce) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  confirm_onboarding(account);
  const std::string deep =
      R"({"resourceName":"people/p2","etag":"%9","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const std::vector<Case> cases{
      {"500", {.status = 500, .json = Json{{"error", {{"code", 500}, {"status", "INTERNAL"}}}}, .apply = true}},
      {"empty object", {.status = 200, .json = Json::object()}},
      {"not JSON", {.status = 200, .body = "<html>created</html>", .apply = true}},
      {"wrong types", {.status = 200, .json = Json{{"resourceName", 7}, {"etag", Json::array()}}}},
      {"100 MB", {.status = 200, .body = R"({"resourceName":"people/c1","etag":"%1","pad":")", .body_size = 100u << 20,
                  .body_tail = R"("})", .apply = true}},
      {"10,000 deep", {.status = 200, .body = deep}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.script(FakeMatch{.method = "POST", .path = kCreatePath}, {c.answer});
    const std::size_t before = pushes_ended().size();
    const std::string id = create(std::string("Hostile ") + c.what);
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
    ASSERT_TRUE(eventually([&] { return pushes_ended().size() > before; }, 60s)) << events->out();
    EXPECT_EQ(pushes_ended()[before].value("ok", true), false) << "a push Google did not confirm";
    ASSERT_TRUE(eventually([&] { return !failures_of(id).empty(); }, 10s)) << events->out();
    EXPECT_EQ(failures_of(id).front().value("op", ""), "create");
    EXPECT_EQ(q("SELECT IFNULL(url, '-') || dirty FROM raw_contacts WHERE id = '" + id + "'"), "-1")
        << "not linked to a person the answer named";
  }
  const auto last_mark = std::chrono::steady_clock::now();
  instance->stop();

  launch("restarted");
  std::this_thread::sleep_until(last_mark + kCreateHold);
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  expect_on_server_once(ids);
}

// Twenty times the program is killed at some moment of a contact's push: before its create leaves, while the
// create waits for its answer (which the server then carries out), or after. Started again and past the create
// hold, each contact is on the server exactly once: a create whose answer was lost is recognised by the id it
// carries and never made twice.
TEST_F(GooglePeopleIpcShortHold, KilledDuringTwentyPushesEachContactIsOnTheServerOnce) {
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  confirm_onboarding(account);
  fake.script(FakeMatch{.method = "POST", .path = kCreatePath}, {FakeAnswer{.delay = 1500ms, .times = 0}});
  std::mt19937 chance(94);
  std::vector<std::string> ids;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) launch("round" + std::to_string(round));
    const std::string id = create("Killed" + std::to_string(round));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(chance() % 3000));
    kill_instance();
  }
  const auto last_kill = std::chrono::steady_clock::now();
  fake.clear_scripts();

  launch("restarted");
  std::this_thread::sleep_until(last_kill + kCreateHold);
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}).code, 0);
  expect_on_server_once(ids);
  EXPECT_EQ(server()["persons"].size(), 1234u + ids.size()) << "nothing made twice";
}

}  // namespace
}  // namespace brimlet::testing

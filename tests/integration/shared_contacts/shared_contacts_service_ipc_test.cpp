// The shared company address book over the IPC socket of a running instance whose main account was signed in as a
// user signs in (`login` against the fake backend and the loopback Dovecot), against the fake's shared-contacts
// service with every route the program asks: categories, trash, restore, favourites, history and the duplicate
// check, each command answered from what the service holds and then kept in the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

constexpr const char* kServiceMachine = "shared-contacts-service-machine";
constexpr const char* kBoss = "boss-shared@corp.test";

const char* const kContacts = R"([
  {"id":"c1","person":{"display_name":"Mina Kim"},"emails":[{"email":"Mina@Corp.test","primary":true}],
   "phones":[{"number":"010-1111"}],"categories":[{"id":3}]},
  {"id":"c2","person":{"display_name":"Lee Jun"},"emails":[{"email":"lee@corp.test"}],"phones":[{"number":"010-2222"}]},
  {"id":"c3","person":{"display_name":"Park Soo"},"emails":[{"email":"park@corp.test"}],"favorite":true}
])";
const char* const kCategories = R"([{"id":0,"name":"All","color":"000000"},{"id":3,"name":"Sales","color":"ff0000"}])";

class SharedContactsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto found = mail_peers();
    if (!found) return;
    fake = new FakeZeph();
    auto o = password_sign_in_sandbox(*fake, *found, "brimlet-shared-service", kServiceMachine);
    o.env["BRIMLET_ZEPH_SHARED_CONTACTS_URL"] = fake->origin() + "/shared";
    sandbox = new Sandbox(o);
    instance = start(*sandbox, "instance").release();
    events = new Process(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
    fake->set_appconfig(kBoss, Json::array({{{"appconfig_id", 7}, {"workspace_id", 77},
                                             {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", found->imaps_port}}}));
    auto signed_in = call(*sandbox, "login", {{"request", {{"email", kBoss}, {"password", "mailpw"}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    // The backend registration after the sign-in gives the main account the token the service is asked with.
    ASSERT_TRUE(eventually([] {
      for (const auto& line : event_lines(*events))
        if (line.value("event", "") == "auth:rework_restored") return true;
      return false;
    }, 30s)) << events->out();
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
                  {{"contacts", Json::parse(kContacts)}, {"categories", Json::parse(kCategories)}});
    // The cache starts as the service's first page leaves it.
    auto listed = call(*sandbox, "list_shared_contacts", {{"params", {{"section", "all"}, {"offset", 0}, {"limit", 50}}}});
    ASSERT_EQ(listed.code, 0) << listed.value.dump();
    fake->clear_journal();
    changed_before = changed_events();
  }

  static std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto& line : event_lines(*events))
      if (line.value("event", "") == "db:shared_contacts_changed") ++n;
    return n;
  }
  // The change events since the test began, once a later answer has let every earlier event out.
  std::size_t new_changed_events() const {
    (void)call(*sandbox, "get_shared_contact_edit_permission", Json::object());
    return changed_events() - changed_before;
  }
  static std::vector<std::string> sent(const std::string& path_prefix) {
    std::vector<std::string> out;
    for (const auto& r : fake->journal())
      if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
  static std::string cached(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  static std::set<std::string> ids_in(const Json& items) {
    std::set<std::string> out;
    if (items.is_array())
      for (const auto& item : items) out.insert(item.value("id", ""));
    return out;
  }
  static Json section(const std::string& name) {
    auto listed = call(*sandbox, "list_shared_contacts", {{"params", {{"section", name}, {"offset", 0}, {"limit", 50}}}});
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    return listed.value.value("items", Json::array());
  }

  static inline FakeZeph* fake = nullptr;
  static inline Sandbox* sandbox = nullptr;
  static inline Process* instance = nullptr;
  static inline Process* events = nullptr;
  std::size_t changed_before = 0;
};

TEST_F(SharedContactsService, CategoriesAreListedCreatedChangedAndDeletedOnTheService) {
  auto listed = call_text(*sandbox, "list_shared_contact_categories", Json::object());
  ASSERT_EQ(listed.code, 0) << listed.text;
  EXPECT_EQ(listed.text, R"([{"id":0,"name":"All","color":"000000","item_count":0},)"
                         R"({"id":3,"name":"Sales","color":"ff0000","item_count":1}])");

  auto created = call_text(*sandbox, "create_shared_contact_category", {{"name", "  VIP "}, {"color", "#FF00AA"}});
  ASSERT_EQ(created.code, 0) << created.text;
  EXPECT_EQ(created.text, R"({"id":4,"name":"VIP","color":"ff00aa","item_count":0})");
  EXPECT_EQ(fake->journal_for("/shared/category").at(1).body, R"({"color":"ff00aa","name":"VIP"})");
  auto taken = call(*sandbox, "create_shared_contact_category", {{"name", "VIP"}, {"color", "000000"}});
  ASSERT_EQ(taken.code, 1);
  EXPECT_EQ(taken.value.value("code", ""), "CATEGORY_DUPLICATE") << taken.value.dump();

  auto changed = call_text(*sandbox, "update_shared_contact_category", {{"id", 4}, {"name", "Key"}, {"color", "00ff00"}});
  ASSERT_EQ(changed.code, 0) << changed.text;
  EXPECT_EQ(changed.text, R"({"id":4,"name":"Key","color":"00ff00","item_count":0})");
  EXPECT_EQ(fake->journal_for("/shared/category/4").at(0).body, R"({"color":"00ff00","id":4,"name":"Key"})");
  EXPECT_EQ(cached("SELECT name || ':' || color FROM shared_contact_categories WHERE id = 4"), "Key:00ff00");
  auto renamed_onto = call(*sandbox, "update_shared_contact_category", {{"id", 4}, {"name", "Sales"}, {"color", "00ff00"}});
  EXPECT_EQ(renamed_onto.value.value("code", ""), "CATEGORY_DUPLICATE") << renamed_onto.value.dump();
  // A category the service does not hold is the service's refusal, not a change made.
  auto unknown = call(*sandbox, "update_shared_contact_category", {{"id", 99}, {"name", "X"}, {"color", "000000"}});
  ASSERT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.value.value("code", ""), "NETWORK") << unknown.value.dump();
  EXPECT_EQ(cached("SELECT COUNT(*) FROM shared_contact_categories WHERE id = 99"), "0");

  ASSERT_EQ(call(*sandbox, "delete_shared_contact_category", {{"id", 4}}).code, 0);
  EXPECT_EQ(cached("SELECT COUNT(*) FROM shared_contact_categories WHERE id = 4"), "0");
  // Already gone from the service: the wanted state, so no failure.
  ASSERT_EQ(call(*sandbox, "delete_shared_contact_category", {{"id", 4}}).code, 0);
  auto reserved = call(*sandbox, "delete_shared_contact_category", {{"id", 0}});
  EXPECT_EQ(reserved.value.value("message", ""), "error.shared_contacts.category.reserved") << reserved.value.dump();
  EXPECT_EQ(sent("/shared/category"),
            (std::vector<std::string>{"GET /shared/category", "POST /shared/category", "POST /shared/category",
                                      "PUT /shared/category/4", "PUT /shared/category/4", "PUT /shared/category/99",
                                      "DELETE /shared/category/4", "DELETE /shared/category/4"}));
  EXPECT_EQ(call(*sandbox, "list_shared_contact_categories", Json::object()).value.size(), 2u);
  // Create, update and the two deletes each told the windows; the refusals did not.
  EXPECT_EQ(new_changed_events(), 4u);
}

TEST_F(SharedContactsService, AContactShowsItsCategoriesOnceTheDictionaryIsKnown) {
  // A cache whose dictionary is empty (listed while the service had no category): the contact is stored without
  // the category the service names, until the dictionary is listed.
  fake->control("POST", "/__fake/shared_contacts", {{"categories", Json::array()}});
  ASSERT_EQ(call(*sandbox, "list_shared_contact_categories", Json::object()).code, 0);
  fake->control("POST", "/__fake/shared_contacts", {{"categories", Json::parse(kCategories)}});
  auto before = call(*sandbox, "get_shared_contact", {{"id", "c1"}, {"deleted", false}});
  ASSERT_EQ(before.code, 0) << before.value.dump();
  EXPECT_EQ(before.value["categories"].dump(), "[]");
  ASSERT_EQ(call(*sandbox, "list_shared_contact_categories", Json::object()).code, 0);
  auto detail = call_text(*sandbox, "get_shared_contact", {{"id", "c1"}, {"deleted", false}});
  ASSERT_EQ(detail.code, 0) << detail.text;
  EXPECT_NE(detail.text.find(R"("categories":[{"id":3,"name":"Sales","color":"ff0000"}])"), std::string::npos) << detail.text;
  EXPECT_EQ(cached("SELECT group_concat(category_id) FROM shared_contact_category_map WHERE contact_id = 'c1'"), "3");

  // The category deleted on the service leaves the contact without it, on the service and in the cache.
  ASSERT_EQ(call(*sandbox, "delete_shared_contact_category", {{"id", 3}}).code, 0);
  EXPECT_EQ(cached("SELECT COUNT(*) FROM shared_contact_category_map"), "0");
  auto after = call(*sandbox, "get_shared_contact", {{"id", "c1"}, {"deleted", false}});
  EXPECT_EQ(after.value["categories"].dump(), "[]") << after.value.dump();
}

TEST_F(SharedContactsService, TrashRestoreAndEmptyingFollowTheService) {
  ASSERT_EQ(call(*sandbox, "delete_shared_contact", {{"ids", {"c1", "c2"}}, {"permanent", false}}).code, 0);
  EXPECT_EQ(ids_in(section("recycleBin")), (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(cached("SELECT group_concat(id) FROM (SELECT id FROM shared_contacts WHERE deleted = 1 ORDER BY id)"), "c1,c2");
  auto counts = call_text(*sandbox, "get_shared_contact_counts", Json::object());
  EXPECT_EQ(counts.text, R"({"total":1,"ai":0,"favorite":1,"trash":2})");

  // An empty or blank id anywhere in the list would name the collection or no contact: the list is refused before
  // any request, so no id of it is restored or deleted half-way.
  for (const char* command : {"restore_shared_contact", "delete_shared_contact"}) {
    for (const Json& ids : {Json{"c1", ""}, Json{" ", "c2"}, Json{"c1", "\t"}}) {
      Json args{{"ids", ids}};
      if (std::string_view(command) == "delete_shared_contact") args["permanent"] = true;
      auto blank = call(*sandbox, command, args);
      EXPECT_EQ(blank.value, Json({{"code", "VALIDATION"}, {"message", "error.validation.empty_id"},
                                   {"detail", "ids is empty"}}))
          << command << " " << ids.dump();
    }
  }
  EXPECT_EQ(sent("/shared/contact/restore/"), std::vector<std::string>{});
  const auto c1_deletes = std::ranges::count_if(fake->journal_for("/shared/contact/c1"),
                                                [](const auto& request) { return request.method == "DELETE"; });
  EXPECT_EQ(c1_deletes, 1);  // the move to the trash above, nothing since

  // The second id is unknown to the service: the first is restored there, the third never asked for, and the
  // cache keeps every row as it was.
  auto refused = call(*sandbox, "restore_shared_contact", {{"ids", {"c1", "nobody", "c2"}}});
  ASSERT_EQ(refused.code, 1);
  EXPECT_EQ(refused.value, Json({{"code", "NOT_FOUND"}, {"message", "error.shared_contacts.not_found"}}));
  EXPECT_EQ(sent("/shared/contact/restore/"),
            (std::vector<std::string>{"POST /shared/contact/restore/c1", "POST /shared/contact/restore/nobody"}));
  EXPECT_EQ(cached("SELECT group_concat(id) FROM (SELECT id FROM shared_contacts WHERE deleted = 1 ORDER BY id)"), "c1,c2");
  EXPECT_EQ(fake->journal_for("/shared/contact/restore/c1").at(0).body, "{}");

  ASSERT_EQ(call(*sandbox, "restore_shared_contact", {{"ids", {"c2"}}}).code, 0);
  EXPECT_EQ(cached("SELECT group_concat(id) FROM shared_contacts WHERE deleted = 1"), "c1");
  EXPECT_EQ(ids_in(section("all")), (std::set<std::string>{"c1", "c2", "c3"}));  // c1 came back on the service

  ASSERT_EQ(call(*sandbox, "delete_shared_contact", {{"ids", {"c1"}}, {"permanent", false}}).code, 0);
  ASSERT_EQ(call(*sandbox, "empty_shared_contact_trash", Json::object()).code, 0);
  EXPECT_EQ(section("recycleBin"), Json::array());
  EXPECT_EQ(cached("SELECT group_concat(id) FROM (SELECT id FROM shared_contacts ORDER BY id)"), "c2,c3");
  auto gone = call(*sandbox, "get_shared_contact", {{"id", "c1"}, {"deleted", true}});
  EXPECT_TRUE(gone.value.is_null()) << gone.value.dump();

  // For good, without passing through the trash; an id named twice is asked for once.
  ASSERT_EQ(call(*sandbox, "delete_shared_contact", {{"ids", {"c2", "c2"}}, {"permanent", true}}).code, 0);
  EXPECT_EQ(sent("/shared/contact/c2"),
            (std::vector<std::string>{"DELETE /shared/contact/c2", "DELETE /shared/contact/c2?actually=true"}));
  EXPECT_EQ(ids_in(section("all")), (std::set<std::string>{"c3"}));
  EXPECT_EQ(cached("SELECT group_concat(id) FROM shared_contacts"), "c3");
  EXPECT_EQ(new_changed_events(), 5u);  // every command but the refused restore
}

TEST_F(SharedContactsService, FavouritesAreSetAndClearedAndAStateAlreadyHeldIsNoFailure) {
  struct Step {
    const char* id;
    bool on;
    std::set<std::string> favourites;
  };
  const Step steps[] = {{"c1", true, {"c1", "c3"}},  {"c1", true, {"c1", "c3"}},  // the second: 409, held already
                        {"c3", false, {"c1"}},       {"c3", false, {"c1"}}};      // the second: 404, not held
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.id) + (step.on ? " on" : " off"));
    auto done = call(*sandbox, "toggle_shared_contact_favorite", {{"id", step.id}, {"on", step.on}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
    EXPECT_TRUE(done.value.is_null());
    EXPECT_EQ(ids_in(section("myFavorites")), step.favourites);
    EXPECT_EQ(cached(std::string("SELECT favorite FROM shared_contacts WHERE id = '") + step.id + "'"), step.on ? "1" : "0");
  }
  EXPECT_EQ(sent("/shared/favorite/"),
            (std::vector<std::string>{"POST /shared/favorite/c1", "POST /shared/favorite/c1", "DELETE /shared/favorite/c3",
                                      "DELETE /shared/favorite/c3"}));
  // An unknown contact is refused by the service: no change, no event.
  auto unknown = call(*sandbox, "toggle_shared_contact_favorite", {{"id", "nobody"}, {"on", true}});
  EXPECT_EQ(unknown.code, 1) << unknown.value.dump();
  EXPECT_EQ(new_changed_events(), 4u);
}

TEST_F(SharedContactsService, TheHistoryListsWhoChangedAContactAndWhat) {
  ASSERT_EQ(call(*sandbox, "merge_shared_contact", {{"id", "c2"}, {"dataJson", R"({"phones":[{"number":"010-3333"}]})"}}).code, 0);
  ASSERT_EQ(call(*sandbox, "delete_shared_contact", {{"ids", {"c2"}}, {"permanent", false}}).code, 0);
  ASSERT_EQ(call(*sandbox, "restore_shared_contact", {{"ids", {"c2"}}}).code, 0);
  auto history = call_text(*sandbox, "get_shared_contact_history", {{"id", "c2"}});
  ASSERT_EQ(history.code, 0) << history.text;
  const std::string first = std::string(R"([{"provider_email":")") + kBoss +
                            R"(","content_diff":"{\"fields\":[\"phones\"]}","target_action":"update","created_at":)";
  EXPECT_EQ(history.text.substr(0, first.size()), first);
  const Json rows = Json::parse(history.text);
  ASSERT_EQ(rows.size(), 3u) << history.text;
  std::vector<std::string> actions;
  for (const auto& row : rows) {
    actions.push_back(row.value("target_action", ""));
    EXPECT_EQ(row.value("provider_email", ""), kBoss) << row.dump();
    EXPECT_GT(row.value("created_at", 0), 1700000000) << row.dump();
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"update", "delete", "restore"}));
  EXPECT_EQ(fake->journal_for("/shared/history/c2").at(0).query, "all_provider=true");
  // A contact the service does not know has no history, which is no failure.
  auto unknown = call(*sandbox, "get_shared_contact_history", {{"id", "a/b c"}});
  ASSERT_EQ(unknown.code, 0) << unknown.value.dump();
  EXPECT_EQ(unknown.value, Json::array());
  EXPECT_EQ(sent("/shared/history/a"), (std::vector<std::string>{"GET /shared/history/a%2Fb%20c?all_provider=true"}));
}

// Ids named again and again are one request each, and a contact the service no longer holds (404) is marked gone
// like one it deletes: the call goes on, answers null and tells the windows.
TEST_F(SharedContactsService, RepeatedAndAlreadyGoneIdsAreAskedForOnceAndMarked) {
  // The baseline: one id that the service does not hold, in a call of its own.
  const auto one_started = std::chrono::steady_clock::now();
  auto one = call(*sandbox, "delete_shared_contact", {{"ids", {"x"}}, {"permanent", false}});
  const auto one_took = std::chrono::steady_clock::now() - one_started;
  ASSERT_EQ(one.code, 0) << one.value.dump();
  EXPECT_TRUE(one.value.is_null()) << one.value.dump();
  fake->clear_journal();
  const std::size_t before = new_changed_events();

  const std::vector<std::string> many(10000, "x");
  const auto started = std::chrono::steady_clock::now();
  auto folded = call(*sandbox, "delete_shared_contact", {{"ids", many}, {"permanent", false}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(folded.code, 0) << folded.value.dump();
  EXPECT_TRUE(folded.value.is_null()) << folded.value.dump();
  EXPECT_EQ(sent("/shared/contact/"), (std::vector<std::string>{"DELETE /shared/contact/x"}));
  EXPECT_LT(took, 20 * one_took + std::chrono::seconds(2))
      << "one id alone took " << std::chrono::duration<double>(one_took).count() << " s";
  EXPECT_EQ(new_changed_events(), before + 1);

  // Gone already between contacts the service holds: the others are still deleted, every one marked once.
  fake->clear_journal();
  fake->script(FakeMatch{.method = "DELETE", .path = "/shared/contact/c1"}, {FakeAnswer{.status = 404, .times = 0}});
  auto mixed = call(*sandbox, "delete_shared_contact", {{"ids", {"c1", "c3", "c1", "c2", "c3"}}, {"permanent", false}});
  ASSERT_EQ(mixed.code, 0) << mixed.value.dump();
  EXPECT_TRUE(mixed.value.is_null()) << mixed.value.dump();
  // A few go at a time: each id once, in whatever order their answers came.
  auto deletes = sent("/shared/contact/");
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE /shared/contact/c1", "DELETE /shared/contact/c2",
                                               "DELETE /shared/contact/c3"}));
  EXPECT_EQ(cached("SELECT group_concat(id) FROM (SELECT id FROM shared_contacts WHERE deleted = 1 ORDER BY id)"),
            "c1,c2,c3");
  EXPECT_EQ(new_changed_events(), before + 2);
}

// `count` contacts "bulk0", "bulk1", ... on the service, the first page of them cached; their ids in order.
std::vector<std::string> seed_bulk(FakeZeph& fake, int count) {
  Json contacts = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back("bulk" + std::to_string(i));
    contacts.push_back({{"id", ids.back()}, {"person", {{"display_name", "Bulk " + std::to_string(i)}}}});
  }
  fake.control("POST", "/__fake/shared_contacts", {{"contacts", contacts}});
  return ids;
}

// The contacts whose DELETE the service carried out (answered 200), and the most DELETEs it held at once.
struct DeletesSeen {
  std::set<std::string> done;
  std::set<std::string> asked;
  int most_at_once = 0;
};
DeletesSeen deletes_seen(FakeZeph& fake) {
  constexpr std::string_view kPrefix = "/shared/contact/";
  DeletesSeen seen;
  std::vector<std::pair<double, int>> edges;  // +1 when a DELETE arrived, -1 when it was answered
  for (const auto& r : fake.journal()) {
    if (r.method != "DELETE" || !r.path.starts_with(kPrefix)) continue;
    const std::string id = r.path.substr(kPrefix.size());
    seen.asked.insert(id);
    if (r.status == 200) seen.done.insert(id);
    edges.push_back({r.started, 1});
    if (r.ended > 0) edges.push_back({r.ended, -1});
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  int open = 0;
  for (const auto& [at, step] : edges) seen.most_at_once = std::max(seen.most_at_once, open += step);
  return seen;
}

// The ids of a group_concat read ("<none>" when no row).
std::set<std::string> id_set(const std::string& read) {
  std::set<std::string> out;
  std::string rest = read == "<none>" ? "" : read;
  for (std::size_t at = 0; at < rest.size();) {
    const auto comma = rest.find(',', at);
    out.insert(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? rest.size() : comma + 1;
  }
  return out;
}

// Ten thousand contacts deleted in one call against a service that takes a tenth of a second per DELETE: the
// backend client's start rate makes that minutes of work, so the window must see it going within seconds. The
// deletes go a few at a time, each contact the cache marks was deleted by the service, and the contacts go from the
// cache in steps while the call still runs.
TEST_F(SharedContactsService, ThousandsOfDeletesGoAFewAtATimeAndShowWithinSeconds) {
  const auto ids = seed_bulk(*fake, 10000);
  ASSERT_EQ(section("all").size(), 50u);
  fake->script(FakeMatch{.method = "DELETE", .path = "/shared/contact/*"},
               {FakeAnswer{.delay = 100ms, .times = 0}});
  // The baseline: one contact deleted by a call of its own.
  const auto one_started = std::chrono::steady_clock::now();
  auto one = call(*sandbox, "delete_shared_contact", {{"ids", {ids.back()}}, {"permanent", false}});
  ASSERT_EQ(one.code, 0) << one.value.dump();
  const auto one_took = std::chrono::steady_clock::now() - one_started;
  fake->clear_journal();
  const std::size_t events_before = changed_events();

  auto client = platform::ipc::IpcClient::connect(sandbox->socket(), sandbox->patience());
  ASSERT_TRUE(client.has_value());
  const std::vector<std::string> many(ids.begin(), ids.end() - 1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->send(platform::ipc::call_frame(
      1, "delete_shared_contact", {{"ids", many}, {"permanent", false}})).has_value());
  const std::string deleted_q =
      "SELECT group_concat(id) FROM shared_contacts WHERE id LIKE 'bulk%' AND deleted = 1";
  ASSERT_TRUE(eventually([&] { return id_set(cached(deleted_q)).size() >= 20; }, 60s));
  const auto shown_after = std::chrono::steady_clock::now() - started;
  EXPECT_LT(shown_after, 30 * one_took) << "a single delete took "
                                        << std::chrono::duration<double>(one_took).count() << " s";
  EXPECT_TRUE(eventually([&] { return changed_events() > events_before; }, 10s)) << "no change event while it ran";

  const auto marked = id_set(cached(deleted_q));
  const auto seen = deletes_seen(*fake);
  for (const auto& id : marked) EXPECT_TRUE(seen.done.contains(id)) << id << " marked before the service deleted it";
  EXPECT_LT(seen.done.size(), many.size()) << "the call was over before its progress was looked at";
  EXPECT_GE(seen.most_at_once, 2) << "one request at a time";
  EXPECT_LE(seen.most_at_once, 4) << "more requests at once than the window";
}

// Refused half-way: the failure is the answer, no more than the window in flight is asked after the refused one,
// and every cached contact is marked exactly as the service holds it.
TEST_F(SharedContactsService, ARefusedDeleteSendsNoMoreAndTheCacheMarksWhatTheServiceDeleted) {
  const auto ids = seed_bulk(*fake, 200);
  ASSERT_EQ(section("all").size(), 50u);
  fake->clear_journal();
  const std::size_t events_before = changed_events();
  fake->script(FakeMatch{.method = "DELETE", .path = "/shared/contact/bulk30"},
               {FakeAnswer{.status = 500, .body = "down", .times = 0}});
  auto refused = call(*sandbox, "delete_shared_contact", {{"ids", ids}, {"permanent", false}});
  EXPECT_EQ(refused.code, 1) << refused.value.dump();

  const auto seen = deletes_seen(*fake);
  EXPECT_FALSE(seen.done.contains("bulk30"));
  for (const auto& id : seen.asked)
    EXPECT_LE(std::stoi(id.substr(4)), 30 + 8) << id << " asked after the refusal was known";
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(seen.done.contains(ids[i])) << ids[i];
  const auto in_cache = id_set(cached("SELECT group_concat(id) FROM shared_contacts WHERE id LIKE 'bulk%'"));
  ASSERT_EQ(in_cache.size(), 50u);
  std::set<std::string> cached_done;
  for (const auto& id : in_cache)
    if (seen.done.contains(id)) cached_done.insert(id);
  EXPECT_FALSE(cached_done.empty());
  EXPECT_EQ(id_set(cached("SELECT group_concat(id) FROM shared_contacts WHERE id LIKE 'bulk%' AND deleted = 1")),
            cached_done);
  EXPECT_TRUE(eventually([&] { return changed_events() > events_before; }, 10s));
}

TEST_F(SharedContactsService, TheDuplicateCheckFindsContactsHoldingAnAddressOrANumber) {
  auto found = call(*sandbox, "find_duplicated_shared_contacts",
                    {{"emails", {" mina@corp.test ", ""}}, {"phones", {"010-2222", " "}}});
  ASSERT_EQ(found.code, 0) << found.value.dump();
  EXPECT_EQ(ids_in(found.value), (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(sent("/shared/contact"),
            (std::vector<std::string>{"GET /shared/contact?offset=0&limit=30&brief=true&email=mina%40corp.test&phone=010-2222"}));
  auto none = call(*sandbox, "find_duplicated_shared_contacts", {{"emails", {"nobody@corp.test"}}, {"phones", Json::array()}});
  ASSERT_EQ(none.code, 0) << none.value.dump();
  EXPECT_EQ(none.value, Json::array());
  // The duplicate check stores nothing.
  EXPECT_EQ(cached("SELECT COUNT(*) FROM shared_contacts"), "3");
}

}  // namespace
}  // namespace brimlet::testing

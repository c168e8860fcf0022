// The push against the fake's People routes where Google's answers go wrong: every item code of a batch create,
// answers out of order, short or lost, refused batch deletions and 404s naming missing items, labelled creates
// refused, creates whose failure leaves their outcome open, a person deleted on the web while edited here, a lost
// create linked to an unchanged or changed server copy, or edited here after the link, and edits and deletions
// answered with something else than their result. Each ends without a duplicate, without a contact linked to
// another's person, without a pass that sends the same thing again, with the requests counted.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "integration/gcontacts/people_fake_fixture.h"
#include "integration/gcontacts/tagged_persons.h"
#include "support/eventually.h"

namespace brimlet::contacts::google_sync {
namespace {

class GooglePeoplePush : public GooglePeopleFixture {
 protected:
  void SetUp() override {
    GooglePeopleFixture::SetUp();
    seed({{"count", 0}, {"groups", {{{"resourceName", "contactGroups/team"}, {"name", "Team"}, {"members", Json::array()}}}}});
    ASSERT_TRUE(pass());
  }
  void settings(Json values) { web_edit({{"settings", std::move(values)}}); }
  void age_marks() {
    brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + people_now_minus(301) +
                                  "' WHERE url IS NULL AND last_push_at IS NOT NULL");
  }
  std::vector<std::string> new_locals(const std::string& prefix, int n,
                                      std::optional<std::string> categories = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(new_local(prefix + std::to_string(i), categories));
    return ids;
  }
  // "created", "cleared" (waiting for a create again) or "held" (marked, outcome open).
  std::string state_of(const std::string& id) {
    return q("SELECT CASE WHEN url IS NOT NULL THEN 'created' WHEN last_push_at IS NULL THEN 'cleared' "
             "WHEN push_status = 'gmail_create_unknown' THEN 'held' ELSE 'other' END FROM raw_contacts WHERE id = '" +
             id + "'");
  }
  // No duplicate and no cross-link: each contact's row holds the one server person that carries its tag.
  void expect_linked_once(const std::vector<std::string>& ids) {
    auto tagged = brimlet::testing::persons_by_tag(server());
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(tagged[id].size(), 1u) << "persons carrying the tag";
      EXPECT_EQ(q("SELECT IFNULL(url, '-') FROM raw_contacts WHERE id = '" + id + "'"), tagged[id].front());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0"), static_cast<std::int64_t>(server()["persons"].size()))
        << "a local row per server person";
  }
  // A new contact whose create the server carried out and whose answer was lost: held by one pass.
  std::string held_create(const std::string& given) {
    settings({{"drop_after_create", 1}});
    const std::string id = new_local(given);
    EXPECT_TRUE(pass());
    EXPECT_EQ(state_of(id), "held");
    return id;
  }
  std::size_t creates() { return calls_to("POST people:createContact") + calls_to("POST people:batchCreateContacts"); }
  std::vector<Json> bodies_of(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : fake().journal_for(std::string(kPeoplePrefix) + path)) out.push_back(Json::parse(r.body));
    return out;
  }
};

// Seven new contacts go in one batch whose items answer with the codes given. Refused items (3, 9, 8) are
// created again by the next pass; uncertain ones (any other code) and every non-OK item of an answer that mixes
// both kinds are held until the recovery looks for their tags, which links those the server made and creates the
// others again. An OK item without a usable person cannot be matched to its request: the whole batch is held.
TEST_F(GooglePeoplePush, EveryItemCodeOfABatchCreate) {
  struct Case {
    const char* what;
    Json codes;     // index -> code: refused without a person
    Json override;  // index -> the item answered for a person that was made
    std::vector<const char*> after;
    std::size_t made_while_held;  // persons the server made for held rows
  };
  const std::vector<Case> cases{
      {"refused items", {{"1", 3}, {"2", 9}, {"3", 8}}, Json::object(),
       {"created", "cleared", "cleared", "cleared", "created", "created", "created"}, 0},
      {"uncertain items", {{"1", 2}, {"2", 4}, {"3", 13}, {"4", 14}, {"5", -1}}, {{"6", {{"status", {{"code", 13}}}}}},
       {"created", "held", "held", "held", "held", "held", "held"}, 1},
      {"refused beside uncertain", {{"1", 3}, {"2", 13}}, Json::object(),
       {"created", "held", "held", "created", "created", "created", "created"}, 0},
      {"malformed status without a person", Json::object(), {{"3", {{"status", {{"code", "13"}}}}}},
       {"held", "held", "held", "held", "held", "held", "held"}, 7},
      {"person without a resource name", Json::object(), {{"2", {{"status", Json::object()}, {"person", {{"etag", "%1"}}}}}},
       {"held", "held", "held", "held", "held", "held", "held"}, 7},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    const auto ids = new_locals("codes" + std::to_string(k) + "-", 7);
    settings({{"batch_item_codes", c.codes}, {"batch_item_override", c.override}});
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
    EXPECT_EQ(calls_to("POST people:createContact"), 0u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(state_of(ids[i]), c.after[i]) << "item " << i;

    // The next pass creates the cleared ones (fewer than seven: one by one) and leaves the held ones alone.
    std::size_t cleared = 0, held = 0;
    for (const auto* s : c.after) {
      cleared += std::string(s) == "cleared" ? 1 : 0;
      held += std::string(s) == "held" ? 1 : 0;
    }
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls_to("POST people:createContact"), cleared);
    EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 0u);
    // Once held long enough, the recovery settles every held row by its tag: the persons the server made are
    // linked, the others created again in the same pass.
    age_marks();
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(creates(), held - c.made_while_held);
    EXPECT_EQ(calls_to("GET people:batchGet"), c.made_while_held > 0 ? 1u : 0u);
    expect_linked_once(ids);
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(creates(), 0u) << "nothing is sent again";
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1"), 0);
  }
}

// A created answer that cannot be matched to its request by position writes no row: the whole batch is held and
// settled by the tags, each contact linked to its own person, none created twice, and the linked rows whose server
// copy holds what the lost create wrote are clean without an update.
TEST_F(GooglePeoplePush, AnswersOutOfOrderShortOrLostHoldTheWholeBatch) {
  struct Case {
    const char* what;
    Json settings;
  };
  const std::vector<Case> cases{
      {"reversed", {{"batch_answer_order", {6, 5, 4, 3, 2, 1, 0}}}},
      {"second item carries the first's person", {{"batch_answer_order", {0, 0, 2, 3, 4, 5, 6}}}},
      {"one item short", {{"batch_answer_truncate", 6}}},
      {"answer lost", {{"drop_after_create", 1}}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::size_t persons_before = server()["persons"].size();
    const auto ids = new_locals("order" + std::to_string(k) + "-", 7);
    settings(c.settings);
    fake().clear_journal();
    (void)pass();
    EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
    EXPECT_EQ(server()["persons"].size(), persons_before + 7);
    for (const auto& id : ids) EXPECT_EQ(state_of(id), "held") << id;
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(creates(), 0u) << "held rows are not sent again";

    age_marks();
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(creates(), 0u);
    EXPECT_EQ(calls_to("GET people:batchGet"), 1u);
    std::size_t patches = 0;
    for (const auto& call : people_calls()) patches += call.starts_with("PATCH ") ? 1 : 0;
    EXPECT_EQ(patches, 0u) << "the server copies already hold the contacts";
    expect_linked_once(ids);
    for (const auto& id : ids) {
      EXPECT_EQ(q("SELECT dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");
      const std::string url = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");
      const Json state = server();
      for (const auto& p : state["persons"]) {
        if (p["resourceName"] == url) {
          EXPECT_EQ(q("SELECT etag FROM raw_contacts WHERE id = '" + id + "'"), p["etag"].get<std::string>());
        }
      }
    }
  }
}

// A lost create linked to a server copy that changed on the web meanwhile is pushed as an update in the same pass:
// the comparison counts it as differing, and the local content wins as for any edit.
TEST_F(GooglePeoplePush, ALinkedCreateWhoseServerCopyChangedIsUpdatedOnce) {
  const std::string id = held_create("changed");
  ASSERT_FALSE(HasFailure());
  const Json person = server()["persons"][0];
  web_edit({{"person", {{"resourceName", person["resourceName"]}, {"phoneNumbers", {{{"value", "+82 2 555 0100"}}}}}}});
  age_marks();
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("GET people:batchGet"), 1u);
  EXPECT_EQ(calls_to("PATCH " + person["resourceName"].get<std::string>() + ":updateContact"), 1u);
  EXPECT_EQ(creates(), 0u);
  EXPECT_FALSE(server()["persons"][0].contains("phoneNumbers")) << "the local content was written";
  expect_linked_once({id});
}

// A lost create whose server copy still holds what it wrote, saved here again after the recovery linked it and
// while the comparison's read was under way, with a change the compared members do not carry (a star): the copies
// compare equal, but the row is newer than the link, so it is pushed as an update in the same pass instead of
// being settled on the etag the comparison read, the edit kept, and nothing goes again after.
TEST_F(GooglePeoplePush, ALinkedCreateEditedAfterTheLinkIsUpdatedNotSettled) {
  const std::string id = held_create("reedited");
  ASSERT_FALSE(HasFailure());
  const Json linked = server()["persons"][0];
  const std::string resource = linked["resourceName"];
  age_marks();
  fake().clear_journal();
  fake().script(FakeMatch{.method = "GET", .path = std::string(kPeoplePrefix) + "people:batchGet"},
                {FakeAnswer{.delay = std::chrono::milliseconds(2500)}});
  std::optional<std::expected<std::pair<std::int64_t, std::int64_t>, std::string>> outcome;
  std::thread running([&] { outcome = pass(); });
  const bool reading = testing_support::poll_until([&] { return calls_to("GET people:batchGet") == 1; });
  if (reading) {
    EXPECT_EQ(q("SELECT url FROM raw_contacts WHERE id = '" + id + "'"), resource) << "linked before the read";
    provider::ContactUpdate star;
    star.id = id;
    star.display_name = "reedited";
    star.starred = true;
    star.fields = {f::Name{"reedited", "Local", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt},
                   f::Email{"work", std::nullopt, "reedited@local.example"}};
    auto saved = rt::testing::run_on(runtime.executor(), provider::update_contact(pool, star));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  }
  running.join();
  ASSERT_TRUE(reading) << "the comparison never read the server copy";
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");

  EXPECT_EQ(calls_to("PATCH " + resource + ":updateContact"), 1u) << "pushed as an update";
  EXPECT_EQ(creates(), 0u);
  const std::string now_there = server()["persons"][0]["etag"];
  EXPECT_NE(now_there, linked["etag"].get<std::string>());
  EXPECT_EQ(q("SELECT etag FROM raw_contacts WHERE id = '" + id + "'"), now_there)
      << "the update's etag, not the one the comparison read";
  EXPECT_EQ(q("SELECT starred FROM raw_contacts WHERE id = '" + id + "'"), "1") << "the edit is kept";
  expect_linked_once({id});
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(creates(), 0u);
  for (const auto& call : people_calls()) EXPECT_FALSE(call.starts_with("PATCH ")) << call;
}

// 510 deletions are a batch of 500 and 10 single deletes. A batch refused for permission, quota or a disabled
// service stops the deletions of the pass (the 10 are not sent either) but not the pass; a 400 sends each item of
// the batch alone; any other failure leaves the batch for the next pass and goes on.
TEST_F(GooglePeoplePush, RefusedBatchDeletionsStopForThePassOrFallBackAsTheirAnswerSays) {
  const Json denied = {{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"}, {"message", "The caller does not have permission"}}}};
  const Json limited = {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"message", "Quota exceeded"}}}};
  const Json disabled = {{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"},
                                    {"message", "People API has not been used in project 1 before or it is disabled."},
                                    {"details", {{{"reason", "SERVICE_DISABLED"}}}}}}};
  const Json invalid = {{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}};
  const Json unavailable = {{"error", {{"code", 503}, {"status", "UNAVAILABLE"}}}};
  struct Case {
    const char* what;
    std::vector<FakeAnswer> answers;
    std::size_t batches, singles;
    std::int64_t left;  // tombstones after the pass
  };
  const std::vector<Case> cases{
      {"permission", {FakeAnswer{.status = 403, .json = denied}}, 1, 0, 510},
      {"rate limited", {FakeAnswer{.status = 429, .json = limited, .times = 5}}, 5, 0, 510},
      {"service disabled", {FakeAnswer{.status = 403, .json = disabled}}, 1, 0, 510},
      {"bad request", {FakeAnswer{.status = 400, .json = invalid}}, 1, 510, 0},
      {"unavailable", {FakeAnswer{.status = 503, .json = unavailable}}, 1, 10, 500},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    seed({{"count", 510}});
    web_edit({{"expire", true}});  // the token of the account seeded before lists in full
    ASSERT_TRUE(pass());
    ASSERT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0"), 510);
    std::stringstream live(q("SELECT group_concat(id, ' ') FROM raw_contacts WHERE deleted = 0"));
    for (std::string id; live >> id;) {
      auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, id));
      ASSERT_TRUE(gone) << gone.error();
    }
    const std::string fresh = new_local("after-del" + std::to_string(k));
    fake().script(FakeMatch{.method = "POST", .path = std::string(kPeoplePrefix) + "people:batchDeleteContacts"}, c.answers);
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls_to("POST people:batchDeleteContacts"), c.batches);
    std::size_t singles = 0;
    for (const auto& call : people_calls()) singles += call.starts_with("DELETE ") && call.ends_with(":deleteContact") ? 1 : 0;
    EXPECT_EQ(singles, c.singles);
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 1"), c.left);
    EXPECT_EQ(calls_to("POST people:createContact"), 1u) << "creations still run";
    EXPECT_EQ(state_of(fresh), "created");
    fake().clear_scripts();
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 1"), 0);
    EXPECT_EQ(server()["persons"].size(), 1u);
    expect_linked_once({fresh});
  }
}

// A 404 naming the items already gone deletes those rows and resends the others once; a second 404, or one whose
// body names nothing readable, leaves each item to a single delete, where a 404 counts as deleted.
TEST_F(GooglePeoplePush, ABatchDeletion404DeletesTheNamedItemsAndResendsTheOthersOnce) {
  const std::string path = std::string(kPeoplePrefix) + "people:batchDeleteContacts";
  struct Case {
    const char* what;
    std::vector<FakeAnswer> answers;
    std::size_t batches, singles;
  };
  const std::vector<Case> cases{
      {"named", {}, 2, 0},
      {"named, then 404 again", {FakeAnswer{}, FakeAnswer{.status = 404, .json = Json{{"error", {{"code", 404}}}}}}, 2, 9},
      {"unreadable", {FakeAnswer{.status = 404, .body = "<html>Not Found</html>"}}, 1, 11},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    const auto ids = new_locals("gone" + std::to_string(k) + "-", 11);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    // Two of them deleted on the web after this device last listed.
    for (int i : {0, 2}) web_edit({{"delete", q("SELECT url FROM raw_contacts WHERE id = '" + ids[i] + "'")}});
    for (const auto& id : ids) {
      auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, id));
      ASSERT_TRUE(gone) << gone.error();
    }
    if (!c.answers.empty()) fake().script(FakeMatch{.method = "POST", .path = path}, c.answers);
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls_to("POST people:batchDeleteContacts"), c.batches);
    std::size_t singles = 0;
    for (const auto& call : people_calls()) singles += call.ends_with(":deleteContact") ? 1 : 0;
    EXPECT_EQ(singles, c.singles);
    if (c.batches == 2) {
      const auto sent = bodies_of("people:batchDeleteContacts");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1]["resourceNames"].size(), 9u) << "the resend leaves the named items out";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), static_cast<std::int64_t>(server()["persons"].size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 1"), 0);
    fake().clear_scripts();
  }
}

// Labelled creates carry the account's own contacts group first. A label the server no longer has refuses the
// labelled create with 400: it is sent once more without labels (a batch falls back to single creates, the later
// ones of which go without labels at once), and nothing is sent again by the next pass.
TEST_F(GooglePeoplePush, ALabelledCreateRefusedIsSentOnceMoreWithoutLabels) {
  const std::string kept = new_local("kept", "Team");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  auto sent = bodies_of("people:createContact");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["memberships"], Json::parse(R"([{"contactGroupMembership":{"contactGroupResourceName":"contactGroups/myContacts"}},
      {"contactGroupMembership":{"contactGroupResourceName":"contactGroups/team"}}])"));

  // The label goes on the web. While the group step fails, this device keeps it: a batch of seven is refused
  // whole, and its contacts go one by one, labels off after the first refusal; a single labelled create is
  // refused and sent once more without labels.
  const Json down = {{"error", {{"code", 500}, {"status", "INTERNAL"}}}};
  web_edit({{"delete_group", "contactGroups/team"}});
  fake().script(FakeMatch{.method = "GET", .path = std::string(kPeoplePrefix) + "contactGroups"},
                {FakeAnswer{.status = 500, .json = down, .times = 0}});
  const auto seven = new_locals("batch", 7, "Team");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
  sent = bodies_of("people:createContact");
  ASSERT_EQ(sent.size(), 8u) << "the first labelled, then each without labels";
  EXPECT_TRUE(sent[0].contains("memberships"));
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].contains("memberships")) << i;

  const std::string single = new_local("single", "Team");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  sent = bodies_of("people:createContact");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("memberships"));
  EXPECT_FALSE(sent[1].contains("memberships"));
  EXPECT_EQ(state_of(single), "created");
  fake().clear_scripts();
  std::vector<std::string> all = seven;
  all.push_back(kept);
  all.push_back(single);
  expect_linked_once(all);
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(creates(), 0u);
}

// A create refused with an answer that may hide a made person (408, 5xx) is held for the recovery; a definite
// refusal returns the row to the creates of the next pass.
TEST_F(GooglePeoplePush, ACreateFailureKeepsOrClearsTheMarkByWhatItSays) {
  const std::string path = std::string(kPeoplePrefix) + "people:createContact";
  struct Case {
    int status;
    const char* after;
  };
  const Case cases[] = {{408, "held"}, {500, "held"}, {503, "held"}, {404, "cleared"}, {409, "cleared"}, {400, "cleared"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = new_local("fail" + std::to_string(c.status));
    fake().script(FakeMatch{.method = "POST", .path = path},
                  {FakeAnswer{.status = c.status, .json = Json{{"error", {{"code", c.status}}}}}});
    fake().clear_journal();
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls_to("POST people:createContact"), 1u);
    EXPECT_EQ(state_of(id), c.after);
    fake().clear_journal();
    ASSERT_TRUE(pass());
    const bool held = std::string(c.after) == "held";
    EXPECT_EQ(calls_to("POST people:createContact"), held ? 0u : 1u);
    if (held) {
      age_marks();
      ASSERT_TRUE(pass());  // no tag on the server: created again
    }
    expect_linked_once({id});
  }
}

// A person deleted on the web while its contact waits with a local edit: the update's read answers 404, the
// contact goes here too, and no later pass asks for it again.
TEST_F(GooglePeoplePush, APersonDeletedOnTheWebDuringAnEditIsDeletedLocally) {
  const std::string gone = new_local("gone"), stays = new_local("stays");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  const std::string gone_url = q("SELECT url FROM raw_contacts WHERE id = '" + gone + "'");
  const std::string stays_url = q("SELECT url FROM raw_contacts WHERE id = '" + stays + "'");
  edit_local(gone, "Mine");
  edit_local(stays, "Mine too");
  web_edit({{"delete", gone_url}});
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("GET " + gone_url), 1u);
  EXPECT_EQ(calls_to("PATCH " + gone_url + ":updateContact"), 0u);
  EXPECT_EQ(calls_to("PATCH " + stays_url + ":updateContact"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts_fts WHERE raw_contact_id = '" + gone + "'"), 0);
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("GET " + gone_url), 0u);
  EXPECT_EQ(server()["persons"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), 1);
}

// An edit and a deletion answered with something else than their result (a 500, text that is not JSON, a value of
// the wrong type, another person, 100 MB, an answer nested 10,000 levels deep), some edits carried out by the
// server first: the pass names the contact as not confirmed and keeps it to be pushed (an edit dirty without an
// etag, a deletion as its tombstone); the next pass, Google healthy again, lands it with one request.
TEST_F(GooglePeoplePush, AnEditOrADeletionAnsweredWithSomethingElseStaysToBePushedAndLandsOnce) {
  const std::string deep = R"({"resourceName":"people/c1","etag":"%1","x":)" + std::string(10000, '[') +
                           std::string(10000, ']') + "}";
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool deletion;  // a deletion's answer may be any object: "another person" is no refusal of it
  };
  const std::vector<Case> cases{
      {"500", {.status = 500, .body = "backend error", .apply = true}, true},
      {"not JSON", {.status = 200, .body = "<html>done</html>"}, true},
      {"wrong type", {.status = 200, .json = Json::array({1}), .apply = true}, true},
      {"another person", {.status = 200, .json = Json{{"resourceName", "people/c999"}, {"etag", "%9"}}, .apply = true},
       false},
      {"100 MB", {.status = 200, .body = R"({"pad":")", .body_size = 100u << 20, .body_tail = R"("})", .apply = true},
       true},
      {"10,000 deep", {.status = 200, .body = deep}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool deletion : {false, true}) {
      if (deletion && !c.deletion) continue;
      SCOPED_TRACE(std::string(c.what) + (deletion ? " (deletion)" : " (edit)"));
      const std::string id = new_local("answered" + std::to_string(++n));
      ASSERT_TRUE(pass());
      const std::string resource = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");
      ASSERT_TRUE(resource.starts_with("people/c")) << resource;
      const std::string verb = deletion ? ":deleteContact" : ":updateContact";
      const std::string call = (deletion ? "DELETE " : "PATCH ") + resource + verb;
      if (deletion) {
        auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, id));
        ASSERT_TRUE(gone) << gone.error();
      } else {
        edit_local(id, "Edited" + std::to_string(n));
      }
      // A deletion the server carried out is also what the same pass's pull then finds: none left to push.
      FakeAnswer answer = c.answer;
      if (deletion) answer.apply = false;
      const std::string path = std::string(kPeoplePrefix) + resource + verb;
      fake().script(FakeMatch{.method = deletion ? "DELETE" : "PATCH", .path = path}, {answer});
      fake().clear_journal();
      PushOutcome pushes;
      ASSERT_TRUE(rt::testing::run_on(runtime.executor(), run_google_pass(pool, "gacc", cancel, &pushes)));
      EXPECT_EQ(calls_to(call), 1u);
      EXPECT_EQ(pushes.failed, (std::vector<PushFailure>{{id, deletion ? "delete" : "update"}}));
      EXPECT_EQ(q("SELECT CASE WHEN deleted = 1 THEN 'tombstone' ELSE dirty || IFNULL(etag, '-') END FROM "
                  "raw_contacts WHERE id = '" + id + "'"),
                deletion ? "tombstone" : "1-")
          << "still to be pushed";

      fake().clear_journal();
      PushOutcome again;
      ASSERT_TRUE(rt::testing::run_on(runtime.executor(), run_google_pass(pool, "gacc", cancel, &again)));
      EXPECT_EQ(calls_to(call), 1u);
      EXPECT_TRUE(again.failed.empty());
      Json person;
      const Json state = server();
      for (const auto& p : state["persons"]) {
        if (p.value("resourceName", "") == resource) person = p;
      }
      if (deletion) {
        EXPECT_TRUE(person.is_null()) << person.dump();
        EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + id + "'"), 0);
      } else {
        ASSERT_TRUE(person.is_object());
        EXPECT_EQ(person["names"][0].value("familyName", ""), "Edited");
        EXPECT_EQ(q("SELECT etag FROM raw_contacts WHERE id = '" + id + "'"), person.value("etag", ""));
      }
    }
  }
}

}  // namespace
}  // namespace brimlet::contacts::google_sync

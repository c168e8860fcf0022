// Whole Google contact passes over the program's HTTP client against the fake's People routes: the first pass and
// a quiet second one, web edits, an expired token, broken pages, the push of creates (single and batched),
// edits, deletions and photos, a create whose answer was lost, the server copy winning at 31 minutes and not 29,
// refused tokens, rate limits and a disabled service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "account/credential.h"
#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/google_fake_store.h"
#include "integration/gcontacts/people_fake_fixture.h"
#include "unit/mail/mail_fixture.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::contacts::google_sync {
namespace {

class GooglePeopleFake : public GooglePeopleFixture {};

TEST_F(GooglePeopleFake, FirstPassStoresEveryPersonWithLabelsAndASecondOneIsThreeReadsAndNoWrite) {
  const Json made =
      seed({{"count", 1234}, {"groups", {{{"name", "Team"}, {"members", {0, 1, 2}}}, {{"name", "Family"}, {"members", {2}}}}}});
  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::pair<std::int64_t, std::int64_t>{1, 1234}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE account_id = 'gacc' AND dirty = 0"), 1234);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts_fts"), 1234);
  const std::string third = made["resourceNames"][2];
  EXPECT_EQ(q("SELECT categories FROM raw_contacts WHERE uid = '" + third + "'"), "Family,Team");
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM contact_groups ORDER BY name)"), "Family,Team");
  EXPECT_EQ(q("SELECT display_name FROM raw_contacts WHERE uid = '" + third + "'"), "Person 00002");
  EXPECT_NE(q("SELECT IFNULL(ctag, '') FROM address_books WHERE url = 'google-contacts:gacc'"), "");
  EXPECT_EQ(calls_to("GET people/me/connections"), 3u);  // 500 a page

  const std::string before = snapshot();
  // A connection of the store outside the pass sees any commit of another one as a new data version.
  auto watcher = rt::testing::run_on(runtime.executor(), pool->acquire());
  ASSERT_TRUE(watcher);
  const auto version_before = db::query_int(watcher->get(), "PRAGMA data_version");
  ASSERT_TRUE(version_before);
  fake().clear_journal();
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(people_calls(), (std::vector<std::string>{"GET people/me/connections", "GET contactGroups",
                                                      "GET contactGroups:batchGet"}));
  EXPECT_EQ(snapshot(), before);
  const auto version_after = db::query_int(watcher->get(), "PRAGMA data_version");
  ASSERT_TRUE(version_after);
  EXPECT_EQ(*version_after, *version_before) << "the unchanged pass committed a write";
}

// The pass runs on a store whose statistics say nothing of its contacts (taken before the first sync, as at a
// fresh install): no statement of an unchanged pass reads every row of the account. A read of the push-scan index
// by account alone (what a planner that missed the partial tombstone index would take) costs 0.6 ms at 10,000
// contacts, more than the rest of the pass's reads.
namespace trace {
std::mutex mutex;
std::vector<std::string> statements;
int on_statement(unsigned, void*, void* stmt, void*) {
  std::lock_guard lock(mutex);
  statements.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}
}  // namespace trace

TEST_F(GooglePeopleFake, AnUnchangedPassReadsNoContactRowsByAccountAlone) {
  seed({{"count", 300}});
  ASSERT_TRUE(pass());
  {
    std::vector<db::pool::PooledConnection> held;
    for (std::size_t i = 0; i < pool->settings().max_connections; ++i) {
      auto conn = rt::testing::run_on(runtime.executor(), pool->acquire());
      ASSERT_TRUE(conn);
      sqlite3_trace_v2(conn->get().raw(), SQLITE_TRACE_STMT, &trace::on_statement, nullptr);
      held.push_back(std::move(*conn));
    }
  }
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  std::vector<std::string> seen;
  {
    std::lock_guard lock(trace::mutex);
    seen.swap(trace::statements);
  }
  auto conn = rt::testing::run_on(runtime.executor(), pool->acquire());
  ASSERT_TRUE(conn);
  std::size_t contact_reads = 0;
  for (const auto& sql : seen) {
    if (sql.find("raw_contacts") == std::string::npos || sql.starts_with("EXPLAIN")) continue;
    auto plan = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(plan) << sql;
    ++contact_reads;
    while (*plan->step()) {
      const auto line = plan->column_text(3);
      EXPECT_EQ(line.find("SCAN raw_contacts"), std::string::npos) << sql << "\n" << line;
      EXPECT_EQ(line.find("idx_raw_contacts_push_scan (account_id=?)"), std::string::npos) << sql << "\n" << line;
    }
  }
  EXPECT_GT(contact_reads, 0u);
}

// A pass that must not run sends nothing and writes nothing: an IMAP account, an account that does not exist, the
// account's contact switch off, and the Google book's own switch off (the account's book is still counted).
TEST_F(GooglePeopleFake, APassThatMayNotRunSendsAndWritesNothing) {
  seed({{"count", 2}});
  ASSERT_TRUE(pass());
  const std::string before = snapshot();
  struct Case {
    const char* what;
    const char* account;
    const char* setup;
    const char* undo;
    std::pair<std::int64_t, std::int64_t> counts;
  };
  const Case cases[] = {
      {"imap account", "acc", "SELECT 1", "SELECT 1", {0, 0}},
      {"missing account", "nobody", "SELECT 1", "SELECT 1", {0, 0}},
      {"contact switch off", "gacc", "UPDATE accounts SET contact_sync_enabled = 0 WHERE id = 'gacc'",
       "UPDATE accounts SET contact_sync_enabled = 1 WHERE id = 'gacc'", {0, 0}},
      {"book switch off", "gacc", "UPDATE address_books SET is_sync = 0 WHERE url = 'google-contacts:gacc'",
       "UPDATE address_books SET is_sync = 1 WHERE url = 'google-contacts:gacc'", {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brimlet::test::exec(pool, c.setup);
    const std::string held = snapshot();
    fake().clear_journal();
    auto done = rt::testing::run_on(runtime.executor(), run_google_pass(pool, c.account, cancel));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, c.counts);
    EXPECT_TRUE(people_calls().empty());
    EXPECT_EQ(snapshot(), held);
    brimlet::test::exec(pool, c.undo);
  }
  EXPECT_EQ(snapshot(), before);
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("GET people/me/connections"), 1u) << "switched on again, the pass runs";
}

// The labels are written only when the server's listing differs from the stored one: an unchanged listing needs
// no write lock (another writer holding it does not fail the step), while a renamed and a deleted label still
// reach the store, and a label the store lacks is added.
TEST_F(GooglePeopleFake, AnUnchangedLabelListingTakesNoWriteLockAndChangedOnesStillLand) {
  const Json made = seed({{"count", 3},
        {"groups", {{{"resourceName", "contactGroups/team"}, {"name", "Team"}, {"members", {0}}},
                    {{"resourceName", "contactGroups/family"}, {"name", "Family"}, {"members", {1}}},
                    {{"resourceName", "contactGroups/crew"}, {"name", "Crew"}, {"members", {2}}}}}});
  ASSERT_TRUE(pass());
  auto labels = [&] {
    return q("SELECT group_concat(resource_name || '=' || name, ' ') FROM (SELECT * FROM contact_groups ORDER BY "
             "resource_name)");
  };
  ASSERT_EQ(labels(), "contactGroups/crew=Crew contactGroups/family=Family contactGroups/team=Team");
  auto people = rt::testing::run_on(runtime.executor(), client(pool, "gacc"));
  ASSERT_TRUE(people) << people.error().display();
  auto reconcile = [&] {
    return rt::testing::run_on(runtime.executor(), reconcile_contact_groups(pool, "gacc", book(), *people));
  };

  // Every connection gives up at once on a held write lock, and another connection holds it.
  ASSERT_TRUE(rt::testing::run_on(runtime.executor(), db::pool::run_on_every_connection(pool, "PRAGMA busy_timeout = 0")));
  {
    auto writer = rt::testing::run_on(runtime.executor(), pool->acquire());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->get().exec("BEGIN IMMEDIATE"));
    auto unchanged = reconcile();
    EXPECT_TRUE(unchanged) << unchanged.error().display();
    web_edit({{"rename_group", {"contactGroups/team", "Squad"}}});
    auto blocked = reconcile();
    EXPECT_FALSE(blocked) << "a renamed label needs the write lock";
    ASSERT_TRUE(writer->get().exec("ROLLBACK"));
  }
  EXPECT_EQ(labels(), "contactGroups/crew=Crew contactGroups/family=Family contactGroups/team=Team");

  web_edit({{"delete_group", "contactGroups/family"}});
  auto changed = reconcile();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(labels(), "contactGroups/crew=Crew contactGroups/team=Squad");
  auto categories_of = [&](int person) {
    return q("SELECT IFNULL(categories, '-') FROM raw_contacts WHERE uid = '" +
             made["resourceNames"][person].get<std::string>() + "'");
  };
  EXPECT_EQ(categories_of(0), "Squad");
  EXPECT_EQ(categories_of(1), "-") << "the deleted label leaves its former member";

  brimlet::test::exec(pool, "DELETE FROM contact_groups WHERE resource_name = 'contactGroups/crew'");
  auto restored = reconcile();
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(labels(), "contactGroups/crew=Crew contactGroups/team=Squad");
}

// The groups' membership reaches the rows' categories reading only labelled rows and members: a member without
// its label gains it, a stale label is mended, a former member loses it, and a deleted row, a row not from the
// server and a member with no row are left alone.
TEST_F(GooglePeopleFake, LabelsFollowTheMembershipWithoutTouchingOtherRows) {
  seed({{"count", 0}});
  ASSERT_TRUE(pass());
  const std::string b = book();
  auto row = [&](const std::string& id, const std::string& uid, const char* categories, int deleted) {
    brimlet::test::exec(pool, "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, categories, dirty, "
                              "deleted, created_at, updated_at) VALUES ('" + id + "', '" + b + "', 'gacc', '" + uid +
                              "', " + (categories ? "'" + std::string(categories) + "'" : "NULL") + ", 0, " +
                              std::to_string(deleted) + ", 't', 't')");
  };
  row("gains", "people/c1", nullptr, 0);
  row("mended", "people/c2", "Old", 0);
  row("loses", "people/c3", "Team", 0);
  row("plain", "people/c4", nullptr, 0);
  row("gone", "people/c5", "Team", 1);
  row("local", "uid-local", "Mine", 0);
  MembershipMap membership{{"people/c1", {"Team"}}, {"people/c2", {"Team", "Crew"}}, {"people/c5", {"Crew"}},
                           {"people/c9", {"Team"}}};
  auto changed = rt::testing::run_on(runtime.executor(), apply_category_snapshot(pool, b, membership));
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(q("SELECT group_concat(id || ':' || IFNULL(categories, '-'), ' ') FROM (SELECT * FROM raw_contacts "
              "WHERE address_book_id = '" + b + "' ORDER BY id)"),
            "gains:Team gone:Team local:Mine loses:- mended:Crew,Team plain:-");
  auto again = rt::testing::run_on(runtime.executor(), apply_category_snapshot(pool, b, membership));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "an unchanged membership writes nothing";
}

TEST_F(GooglePeopleFake, WebEditsArriveAndAnExpiredTokenListsInFullRemovingOnlyCleanRows) {
  const Json made = seed({{"count", 4}});
  ASSERT_TRUE(pass());
  const std::string p0 = made["resourceNames"][0], p1 = made["resourceNames"][1], p2 = made["resourceNames"][2],
                    p3 = made["resourceNames"][3];
  web_edit({{"person", {{"resourceName", p0}, {"names", {{{"givenName", "Renamed"}}}}}}});
  web_edit({{"delete", p1}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT display_name FROM raw_contacts WHERE uid = '" + p0 + "'"), "Renamed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE uid = '" + p1 + "'"), 0);

  // p2 holds an unsent edit whose push is waiting for its echo; p3 is clean. Both vanish on the server while the
  // stored token expires: the full listing removes the clean one only.
  brimlet::test::exec(pool, "UPDATE raw_contacts SET dirty = 1, etag = 'mine', updated_at = '" + people_now() +
                                "' WHERE uid = '" + p2 + "'");
  fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"delete", p2}});
  fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"delete", p3}});
  fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"expire", true}});
  fake().clear_journal();
  auto done = pass();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(calls_to("GET people/me/connections"), 2u);  // refused, then the full listing
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE uid = '" + p3 + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE uid = '" + p2 + "'"), 1);

  // An empty full answer deletes nothing.
  seed({{"count", 0}});
  fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"expire", true}});
  const auto rows = count("SELECT COUNT(*) FROM raw_contacts");
  ASSERT_TRUE(pass());
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), rows);
}

// The fake goes away after the first page of a listing, in a first sync and in a later one: the pass fails, the
// stored sync token stays what it was (none, then the last complete one), and the next pass completes the listing
// with every person once.
TEST_F(GooglePeopleFake, AListingCutAfterItsFirstPageKeepsTheTokenAndTheNextPassCompletesIt) {
  const Json made = seed({{"count", 600}});
  auto cut_after_first_page = [&] {
    fake().script(FakeMatch{.method = "GET", .path = kConnections},
                  {FakeAnswer{}, FakeAnswer{.drop = true, .times = 0}});
  };
  auto token = [&] { return q("SELECT COALESCE(ctag, 'none') FROM address_books WHERE url = 'google-contacts:gacc'"); };
  auto rows = [&] {
    return q("SELECT COUNT(*) || '/' || COUNT(DISTINCT uid) FROM raw_contacts WHERE account_id = 'gacc' AND deleted = 0");
  };

  cut_after_first_page();
  ASSERT_FALSE(pass());
  EXPECT_EQ(rows(), "500/500") << "the first page is stored";
  EXPECT_EQ(token(), "none");
  fake().clear_scripts();
  ASSERT_TRUE(pass());
  EXPECT_EQ(rows(), "600/600");
  const std::string complete = token();
  ASSERT_NE(complete, "none");

  // 501 web edits: the listing since the token is two pages.
  for (int i = 0; i < 501; ++i) {
    web_edit({{"person", {{"resourceName", made["resourceNames"][i]}, {"names", {{{"givenName", "Web " + std::to_string(i)}}}}}}});
  }
  cut_after_first_page();
  ASSERT_FALSE(pass());
  EXPECT_EQ(token(), complete) << "a cut listing stores no token";
  fake().clear_scripts();
  ASSERT_TRUE(pass());
  EXPECT_NE(token(), complete);
  EXPECT_EQ(rows(), "600/600");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE display_name LIKE 'Web %'"), "501");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1"), "0");
}

TEST_F(GooglePeopleFake, AnUnreadablePageFailsThePassAndStoresNothingOfIt) {
  const std::vector<std::pair<const char*, std::string>> pages{
      {"repeated key", R"({"connections":[{"resourceName":"people/x1","resourceName":"people/x2"}],"nextSyncToken":"s9"})"},
      {"null list", R"({"connections":[{"resourceName":"people/x1","names":null}],"nextSyncToken":"s9"})"},
      {"month 5.0", R"({"connections":[{"resourceName":"people/x1","birthdays":[{"date":{"month":5.0,"day":1}}]}]})"},
  };
  for (const auto& [name, body] : pages) {
    SCOPED_TRACE(name);
    fake().script(FakeMatch{.method = "GET", .path = kConnections}, {FakeAnswer{.status = 200, .body = body}});
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("error.network.response_parse_failed: ")) << done.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM address_books WHERE ctag IS NOT NULL"), "0");
  }
}

TEST_F(GooglePeopleFake, CreatesAreTaggedSixGoSingleSevenInOneBatchAndARejectedItemGoesNextPass) {
  seed({{"count", 1}, {"groups", {{{"name", "Team"}, {"members", Json::array()}}}}});
  ASSERT_TRUE(pass());
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i) six.push_back(new_local("six" + std::to_string(i), i == 0 ? std::optional<std::string>("Team") : std::nullopt));
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:createContact"), 6u);
  EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 0u);
  const Json state = server();
  bool tagged = false, labelled = false;
  for (const auto& p : state["persons"]) {
    for (const auto& d : p.value("clientData", Json::array())) tagged |= d.value("value", "") == six[0];
    for (const auto& m : p.value("memberships", Json::array())) labelled |= m.dump().find("contactGroups/") != std::string::npos;
  }
  EXPECT_TRUE(tagged);
  EXPECT_TRUE(labelled);
  // The pull brought the echo: every created row is clean with its resource name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1 OR url IS NULL"), 0);

  for (int i = 0; i < 7; ++i) new_local("seven" + std::to_string(i));
  fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"settings", {{"batch_item_codes", {{"3", 3}}}}}});
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
  EXPECT_EQ(calls_to("POST people:createContact"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE url IS NULL AND dirty = 1 AND last_push_at IS NULL"), 1);
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:createContact"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE url IS NULL"), 0);
  EXPECT_EQ(state["persons"].size() + 7u, server()["persons"].size());
}

// A batch of creates refused outright (403): no create goes out singly after it, the new rows wait unmarked for
// the next pass, and the edit in the same pass still reaches the server.
TEST_F(GooglePeopleFake, ABatchOfCreatesRefusedStopsTheCreatesAndTheEditsStillGo) {
  const Json made = seed({{"count", 1}});
  ASSERT_TRUE(pass());
  for (int i = 0; i < 7; ++i) new_local("refused" + std::to_string(i));
  edit_local(id_of(made["resourceNames"][0]), "Edited");
  fake().script(FakeMatch{.method = "POST", .path = std::string(kPeoplePrefix) + "people:batchCreateContacts"},
                {FakeAnswer{.status = 403, .json = Json{{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"},
                                                                    {"message", "The caller does not have permission"}}}}}});
  fake().clear_journal();
  (void)pass();
  EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
  EXPECT_EQ(calls_to("POST people:createContact"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts WHERE url IS NULL AND dirty = 1 AND last_push_at IS NULL"), 7);
  EXPECT_EQ(calls_to("PATCH " + std::string(made["resourceNames"][0]) + ":updateContact"), 1u);
  EXPECT_EQ(server()["persons"][0]["names"][0]["givenName"], "Edited");

  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:batchCreateContacts"), 1u);
  EXPECT_EQ(server()["persons"].size(), 8u);
}

TEST_F(GooglePeopleFake, ElevenDeletesAreOneBatchAndAnEditIsPatchedWithTheEtagJustRead) {
  const Json made = seed({{"count", 12}});
  ASSERT_TRUE(pass());
  for (int i = 0; i < 11; ++i) {
    auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, id_of(made["resourceNames"][i])));
    ASSERT_TRUE(gone) << gone.error();
  }
  const std::string last = made["resourceNames"][11];
  edit_local(id_of(last), "Changed");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:batchDeleteContacts"), 1u);
  EXPECT_EQ(calls_to("DELETE people/c1:deleteContact"), 0u);
  EXPECT_EQ(server()["persons"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), 1);
  const auto patches = fake().journal_for(std::string(kPeoplePrefix) + last + ":updateContact");
  ASSERT_EQ(patches.size(), 1u);
  const Json body = Json::parse(patches[0].body);
  EXPECT_EQ(body["names"][0]["givenName"], "Changed");
  EXPECT_EQ(server()["persons"][0]["names"][0]["givenName"], "Changed");
  // The echo of the push converged the row.
  EXPECT_EQ(q("SELECT dirty FROM raw_contacts"), "0");
  EXPECT_EQ(q("SELECT etag FROM raw_contacts"), server()["persons"][0]["etag"].get<std::string>());
}

// The pass asks once whether anything waits to be pushed: each kind alone, on an account otherwise in step, still
// runs its step (a tombstone that never reached the server, a deletion, an edit, a new contact, a photo).
TEST_F(GooglePeopleFake, EachKindOfWaitingPushAloneStillRunsItsStep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& synced)> make;
    std::string call;  // the People request the step sends; empty: none
    std::function<bool()> done;
  };
  std::string local_only;
  const std::vector<Case> cases{
      {"a tombstone never pushed",
       [&](const std::string&) {
         local_only = new_local("never");
         brimlet::test::exec(pool, "UPDATE raw_contacts SET deleted = 1 WHERE id = '" + local_only + "'");
       },
       "", [&] { return q("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + local_only + "'") == "0"; }},
      {"a deletion",
       [&](const std::string& synced) {
         auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, synced));
         ASSERT_TRUE(gone) << gone.error();
       },
       "DELETE {}:deleteContact", [] { return true; }},
      {"an edit", [&](const std::string& synced) { edit_local(synced, "Edited"); },
       "PATCH {}:updateContact", [] { return true; }},
      {"a new contact", [&](const std::string&) { new_local("fresh"); }, "POST people:createContact",
       [] { return true; }},
      {"a photo", [&](const std::string& synced) {
         brimlet::test::exec(pool, "UPDATE raw_contacts SET photo_dirty = 1 WHERE id = '" + synced + "'");
       },
       "DELETE {}:deleteContactPhoto", [] { return true; }},
  };
  const Json made = seed({{"count", static_cast<int>(cases.size())}});
  ASSERT_TRUE(pass());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string resource = made["resourceNames"][i];
    c.make(id_of(resource));
    fake().clear_journal();
    auto done = pass();
    ASSERT_TRUE(done) << done.error();
    if (!c.call.empty()) {
      std::string call = c.call;
      if (const auto at = call.find("{}"); at != std::string::npos) call.replace(at, 2, resource);
      EXPECT_EQ(calls_to(call), 1u) << ::testing::PrintToString(people_calls());
    } else {
      for (const auto& call : people_calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
    }
    EXPECT_TRUE(c.done());
  }
}

TEST_F(GooglePeopleFake, AWebChangeBetweenReadAndWriteLetsTheServerCopyWin) {
  const Json made = seed({{"count", 1}});
  ASSERT_TRUE(pass());
  const std::string p0 = made["resourceNames"][0];
  edit_local(id_of(p0), "Mine");
  web_edit({{"person", {{"resourceName", p0}, {"names", {{{"givenName", "Theirs"}}}}}}});
  auto conflict_on_write = [&] {
    fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPeoplePrefix) + p0 + ":updateContact"},
                  {FakeAnswer{.status = 400, .json = Json{{"error", {{"code", 400}, {"status", "FAILED_PRECONDITION"}}}}}});
  };
  // The store refuses the server copy: the local edit stays as it was and still waits, rather than being marked
  // clean with its own text while the server's change lies behind the stored token.
  brimlet::test::exec(pool, "CREATE TRIGGER refuse_server_copy BEFORE UPDATE ON raw_contacts WHEN NEW.display_name = "
                            "'Theirs' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  conflict_on_write();
  (void)pass();
  EXPECT_EQ(q("SELECT display_name || '|' || dirty FROM raw_contacts"), "Mine|1");
  brimlet::test::exec(pool, "DROP TRIGGER refuse_server_copy");
  conflict_on_write();
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT display_name || '|' || dirty FROM raw_contacts"), "Theirs|0");
  EXPECT_EQ(server()["persons"][0]["names"][0]["givenName"], "Theirs");
}

TEST_F(GooglePeopleFake, APushedRowWhoseEchoNeverCameTakesTheServerCopyAt31MinutesNot29) {
  const Json made = seed({{"count", 2}});
  ASSERT_TRUE(pass());
  const std::string young = made["resourceNames"][0], old = made["resourceNames"][1];
  web_edit({{"person", {{"resourceName", young}, {"names", {{{"givenName", "ServerYoung"}}}}}}});
  web_edit({{"person", {{"resourceName", old}, {"names", {{{"givenName", "ServerOld"}}}}}}});
  // Both rows hold the etag of an accepted push of theirs and wait for its echo; the pull does not take them
  // (another etag), only the overdue step may.
  brimlet::test::exec(pool, "UPDATE raw_contacts SET dirty = 1, etag = 'pushed', display_name = 'Local' WHERE 1");
  brimlet::test::exec(pool, "UPDATE raw_contacts SET updated_at = '" + people_now_minus(29 * 60) + "' WHERE uid = '" + young + "'");
  brimlet::test::exec(pool, "UPDATE raw_contacts SET updated_at = '" + people_now_minus(31 * 60) + "' WHERE uid = '" + old + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT display_name || '|' || dirty FROM raw_contacts WHERE uid = '" + young + "'"), "Local|1");
  EXPECT_EQ(q("SELECT display_name || '|' || dirty FROM raw_contacts WHERE uid = '" + old + "'"), "ServerOld|0");
}

// The fake makes the contact and closes the connection without an answer. The create goes out once (on a
// connection of its own, never resent by the HTTP library), is held as unknown, and is linked by its tag once
// five minutes have passed, not before.
TEST_F(GooglePeopleFake, ACreateWhoseAnswerWasLostIsNeverSentTwiceAndIsLinkedAfterFiveMinutes) {
  const std::string id = lost_create();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server()["persons"].size(), 1u);
  EXPECT_EQ(q("SELECT push_status FROM raw_contacts WHERE id = '" + id + "'"), "gmail_create_unknown");
  // The pull has brought the person the lost create made: the held row is neither sent again nor linked before
  // five minutes have passed.
  brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + people_now_minus(299) + "' WHERE id = '" + id + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:createContact"), 1u);
  EXPECT_EQ(q("SELECT IFNULL(url, '-') FROM raw_contacts WHERE id = '" + id + "'"), "-");
  brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + people_now_minus(301) + "' WHERE id = '" + id + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:createContact"), 1u);
  EXPECT_EQ(server()["persons"].size(), 1u);
  const std::string resource = server()["persons"][0]["resourceName"];
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts"), "1");
  EXPECT_EQ(q("SELECT url FROM raw_contacts WHERE id = '" + id + "'"), resource);
}

// The copy of a lost create's person that the pull stored meanwhile was edited by the user: at the settling the
// edit wins, the held row goes (its pending photo moving to the copy), and nothing is created again.
TEST_F(GooglePeopleFake, ALostCreatesPulledCopyWithEditsOfItsOwnIsKeptAndTheHeldRowGoes) {
  const std::string id = lost_create([&](const std::string& made) {
    brimlet::test::exec(pool, "INSERT INTO contact_photos (raw_contact_id, bytes, mime_type) VALUES ('" + made +
                                  "', x'FFD8FFD9', 'image/jpeg'); UPDATE raw_contacts SET photo_dirty = 1 WHERE id = '" +
                                  made + "'");
  });
  ASSERT_FALSE(id.empty());
  const std::string resource = server()["persons"][0]["resourceName"];
  const std::string copy = id_of(resource);
  ASSERT_FALSE(copy.empty()) << "the pull stored the person as a row of its own";
  ASSERT_NE(copy, id);
  edit_local(copy, "Mine");
  brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + people_now_minus(301) + "' WHERE id = '" + id + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls_to("POST people:createContact"), 1u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contact_photos WHERE raw_contact_id = '" + copy + "'"), "1") << "the photo moved";
  EXPECT_EQ(server()["persons"][0]["names"][0]["givenName"], "Mine") << "the copy's edit reached the server";
  EXPECT_EQ(server()["photos"].value(resource, ""), "/9j/2Q==");
}

// A lost create's row deleted while it was held, the pull's copy of its person still standing: only the row goes;
// the copy, and the person on the server, stay.
TEST_F(GooglePeopleFake, ALostCreateDeletedWhileHeldGoesAndItsPulledCopyStays) {
  const std::string id = lost_create();
  ASSERT_FALSE(id.empty());
  const std::string resource = server()["persons"][0]["resourceName"];
  const std::string copy = id_of(resource);
  ASSERT_FALSE(copy.empty());
  auto gone = rt::testing::run_on(runtime.executor(), provider::delete_contact(pool, id));
  ASSERT_TRUE(gone) << gone.error();
  brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + people_now_minus(301) + "' WHERE id = '" + id + "'");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(q("SELECT deleted FROM raw_contacts WHERE id = '" + copy + "'"), "0");
  EXPECT_EQ(server()["persons"].size(), 1u);
  EXPECT_EQ(calls_to("DELETE " + resource + ":deleteContact"), 0u);
}

// The listing that looks for the tags fails: whether the creates happened stays unknown, so none is created
// again, the marks are renewed for another hold, and the rest of the pass goes on.
TEST_F(GooglePeopleFake, AFailedTagListingHoldsTheUncertainCreatesAndThePassGoesOn) {
  const std::string id = lost_create();
  ASSERT_FALSE(id.empty());
  const std::string old_mark = people_now_minus(301);
  brimlet::test::exec(pool, "UPDATE raw_contacts SET last_push_at = '" + old_mark + "' WHERE id = '" + id + "'");
  web_edit({{"person", {{"names", {{{"givenName", "FromTheWeb"}}}}}}});
  // The tag listing is the pass's first listing; the pull's comes after it.
  fake().script(FakeMatch{.method = "GET", .path = kConnections},
                {FakeAnswer{.status = 400, .json = Json{{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}}}});
  fake().clear_journal();
  auto done = pass();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(calls_to("POST people:createContact"), 0u);
  EXPECT_EQ(q("SELECT IFNULL(url, '-') || '|' || push_status FROM raw_contacts WHERE id = '" + id + "'"),
            "-|gmail_create_unknown");
  EXPECT_GT(q("SELECT last_push_at FROM raw_contacts WHERE id = '" + id + "'"), old_mark) << "renewed";
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE display_name = 'FromTheWeb'"), "1") << "the pull ran";
}

TEST_F(GooglePeopleFake, RefusalsTokenRateLimitAndADisabledService) {
  seed({{"count", 2}});
  // A refused token: one forced expiry and one rerun of the whole pass.
  fake().script(FakeMatch{.method = "GET", .path = kConnections},
                {FakeAnswer{.status = 401, .json = Json{{"error", {{"code", 401}}}}}});
  auto rerun = pass();
  // The token is expired for a refresh; this fixture has no backend session to renew it, so the rerun stops at
  // the token and sends nothing with the refused one. With a renewal the rerun lists again.
  EXPECT_NE(q("SELECT expires_at FROM oauth_tokens WHERE id = 'gtok'"), "2099-01-01T00:00:00Z");
  if (rerun) {
    EXPECT_EQ(calls_to("GET people/me/connections"), 2u);
  } else {
    EXPECT_TRUE(rerun.error().starts_with("gmail.")) << rerun.error();
    EXPECT_EQ(calls_to("GET people/me/connections"), 1u);
  }
  ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
  ASSERT_TRUE(pass());

  // Rate limited five times: the first wait is the server's Retry-After, then the doubling back-off; the pass
  // ends rate limited and the token stays. About ten seconds of real waiting: the retry has no injected clock.
  const std::string token = q("SELECT ctag FROM address_books WHERE url = 'google-contacts:gacc'");
  const Json limited = {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"message", "Quota exceeded"}}}};
  fake().script(FakeMatch{.method = "GET", .path = kConnections},
                {FakeAnswer{.status = 429, .headers = {{"Retry-After", "2"}}, .json = limited},
                 FakeAnswer{.status = 429, .json = limited, .times = 4}});
  fake().clear_journal();
  const auto started = std::chrono::steady_clock::now();
  auto refused = pass();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("gmail.rate_limited")) << refused.error();
  EXPECT_EQ(calls_to("GET people/me/connections"), 5u);
  // 2 s, then 1, 2 and 4 s each jittered by up to a quarter either way: at least 7.25 s, less timer slack.
  EXPECT_GE(waited, std::chrono::milliseconds(7000));
  EXPECT_EQ(q("SELECT ctag FROM address_books WHERE url = 'google-contacts:gacc'"), token);
  fake().clear_scripts();

  const Json disabled = {{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"},
                                    {"message", "People API has not been used in project 1 before or it is disabled."},
                                    {"details", {{{"reason", "SERVICE_DISABLED"}}}}}}};
  fake().script(FakeMatch{.method = "GET", .path = kConnections}, {FakeAnswer{.status = 403, .json = disabled}});
  auto off = pass();
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(GooglePeopleFake, LabelsAreCreatedRenamedAndDeletedOnTheServerFirst) {
  const Json made = seed({{"count", 2}, {"groups", {{{"name", "Team"}, {"members", {0, 1}}}}}});
  ASSERT_TRUE(pass());
  auto run_create = [&](std::string name) {
    return rt::testing::run_on(runtime.executor(), create_label_on_google(pool, "gacc", std::move(name)));
  };
  auto blank = run_create("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().status(), 400);
  auto clash = run_create("team");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(is_duplicate_group_name(clash.error()));
  auto friends = run_create(" Friends ");
  ASSERT_TRUE(friends) << friends.error().display();
  EXPECT_EQ(friends->name, "Friends");
  EXPECT_EQ(q("SELECT name FROM contact_groups WHERE resource_name = '" + friends->resource_name + "'"), "Friends");

  const std::string team = q("SELECT resource_name FROM contact_groups WHERE name = 'Team'");
  auto renamed = rt::testing::run_on(runtime.executor(), rename_label_on_google(pool, "gacc", team, "Crew"));
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(q("SELECT categories FROM raw_contacts WHERE uid = '" + made["resourceNames"][0].get<std::string>() + "'"), "Crew");

  auto removed = rt::testing::run_on(runtime.executor(), delete_label_on_google(pool, "gacc", team, true));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_groups WHERE resource_name = '" + team + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_contacts"), 0);
  EXPECT_EQ(server()["persons"].size(), 0u);
  auto system = rt::testing::run_on(runtime.executor(), delete_label_on_google(pool, "gacc", "contactGroups/myContacts", false));
  ASSERT_FALSE(system);
  EXPECT_TRUE(system.error().message().starts_with("라벨 없음: ")) << system.error().display();
}

}  // namespace
}  // namespace brimlet::contacts::google_sync

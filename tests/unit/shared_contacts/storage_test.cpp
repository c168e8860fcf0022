// The address book's cache: pages replace rows and mappings (unknown categories skipped), details keep only the
// categories both the raw object and the map name, the address look-up skips the trash and reads its index, the
// binding purges a cache of another main account with its two events, and search results never land under a new
// main account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "db/sqlite.h"
#include "shared_contacts/commands.h"
#include "shared_contacts/storage.h"

namespace brimlet::shared_contacts {
namespace {

// The display name is derived from the id, so "c1" becomes "Name c1", the text the address look-up
// test compares against. Favorite is left at the model's default, which the tests rely on as not
// favorite.
models::SharedContactListItem contact_item(std::string id, std::optional<std::string> email, bool deleted = false) {
  models::SharedContactListItem item;
  item.id = std::move(id);
  item.display_name = "Name " + item.id;
  item.primary_email = std::move(email);
  item.deleted = deleted;
  return item;
}

class SharedContactsCache : public ::testing::Test {
 protected:
  // Account a starts as the main one and b as a plain one, so a test can move the main flag. Only
  // categories 3 and 9 exist; the ids 7 and 99 used below have no row.
  SharedContactsCache() {
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('a', 'a@corp.test', 'A', 'imap', 1, 'x', 'x'), ('b', 'b@corp.test', 'B', 'imap', 0, 'x', 'x')");
    test::exec(pool, "INSERT INTO shared_contact_categories (id, name) VALUES (3, 'Sales'), (9, 'Other')");
    // Both listeners append to one string, so a single comparison checks the order, the number and
    // the payloads of the events.
    app.listen("db:shared_contacts_reset", [this](const nlohmann::json& p) { events += "reset:" + p.dump() + ";"; });
    app.listen("db:shared_contacts_changed", [this](const nlohmann::json& p) { events += "changed:" + p.dump() + ";"; });
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  commands::SharedContactsDeps deps() { return {{pool, app, nullptr, "https://unused"}, app}; }

  // The pool's initialiser reads dir.path(), so dir has to stay declared above it. Destruction
  // runs in reverse, which releases this pool handle before the directory object goes.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
  std::string events;
};

TEST_F(SharedContactsCache, APageReplacesRowsAndMappingsAndSkipsUnknownCategories) {
  auto fav = contact_item("c1", "x@corp.test");
  fav.favorite = true;
  // The first page gives c1 a favorite flag and category 9, so the second page has old values to
  // replace.
  ASSERT_TRUE(run(storage::upsert_contacts(pool, {fav}, {{"c1", {9}}}, {{"c1", R"({"id":"c1"})"}})));
  auto plain = contact_item("c1", "x@corp.test");
  // Of c1's new mappings, 3 is stored and 99 is dropped for lack of a category row, while 9 from
  // the earlier page goes. The raw list names c1 twice and the first entry counts: "later" is not
  // JSON, yet the detail read below still finds the categories.
  ASSERT_TRUE(run(storage::upsert_contacts(pool, {plain, contact_item("c2", {})}, {{"c1", {3, 99}}},
                                           {{"c1", R"({"categories":[{"id":3,"name":"S"},{"id":7}]})"}, {"c1", "later"}})));
  EXPECT_EQ(q("SELECT favorite FROM shared_contacts WHERE id = 'c1'"), "0");
  EXPECT_EQ(q("SELECT group_concat(category_id) FROM shared_contact_category_map WHERE contact_id = 'c1'"), "3");
  // A contact without a raw entry is stored with an empty object, so a later detail read still has
  // JSON to parse.
  EXPECT_EQ(q("SELECT raw_json FROM shared_contacts WHERE id = 'c2'"), "{}");
  auto detail = run(storage::read_contact_detail(pool, "c1")).value();
  ASSERT_TRUE(detail);
  // The raw object names 3 and 7 and the map holds only 3, so one category is left. Its name is
  // the raw "S", not "Sales" from the category table.
  ASSERT_EQ(detail->categories.size(), 1u);
  EXPECT_EQ(detail->categories[0].name, std::optional<std::string>("S"));
  // An organization given as plain text instead of an object must not fail the read: the detail
  // has an organization with no company.
  test::exec(pool, "UPDATE shared_contacts SET raw_json = '{\"organization\":\"x\"}' WHERE id = 'c2'");
  auto c2 = run(storage::read_contact_detail(pool, "c2")).value();
  ASSERT_TRUE(c2 && c2->organization);
  EXPECT_FALSE(c2->organization->company);
  // An unknown id is a successful read with an empty result, not an error; value() would throw on
  // an error.
  EXPECT_FALSE(run(storage::read_contact_detail(pool, "nobody")).value());
}

TEST_F(SharedContactsCache, TheAddressLookUpSkipsTheTrashAndUsesItsIndex) {
  auto second = contact_item("c3", "first@corp.test");
  ASSERT_TRUE(run(storage::upsert_contacts(
      pool, {contact_item("c1", "Mina@Corp.test"), contact_item("c2", "gone@corp.test", true), second}, {},
      {{"c3", R"({"emails":[{"email":"first@corp.test"},{"email":"second@corp.test"}]})"}})));
  auto hit = run(storage::find_by_email_case_insensitive(pool, "  MINA@corp.test ")).value();
  ASSERT_TRUE(hit);
  EXPECT_EQ(models::to_json(*hit).dump(), R"({"id":"c1","display_name":"Name c1"})");
  EXPECT_FALSE(run(storage::find_by_email_case_insensitive(pool, "gone@corp.test")).value());
  // This address occurs only in c3's raw JSON, and the look-up compares the primary address alone.
  EXPECT_FALSE(run(storage::find_by_email_case_insensitive(pool, "second@corp.test")).value());
  EXPECT_FALSE(run(storage::find_by_email_case_insensitive(pool, " ")).value());
  auto conn = test::run(pool->acquire());
  // SQLite uses an index on an expression only when the query has the same expression. This text
  // is separate from the look-up's own query, so a change there has to be repeated here for the
  // check to keep its meaning.
  auto plan = conn->get().prepare(
      "EXPLAIN QUERY PLAN SELECT id, display_name, avatar_url FROM shared_contacts WHERE LOWER(primary_email) = ? AND "
      "deleted = 0 LIMIT 1");
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail. A failing step also ends the loop, and
  // the expectation then prints what was collected.
  std::string details;
  while (plan->step().value_or(false)) details += plan->column_text(3) + ";";
  EXPECT_NE(details.find("idx_shared_contacts_primary_email_lower"), std::string::npos) << details;
}

TEST_F(SharedContactsCache, ABindingToAnotherAccountIsPurgedWithItsTwoEvents) {
  ASSERT_TRUE(run(storage::upsert_contacts(pool, {contact_item("c1", "x@corp.test")}, {{"c1", {3}}}, {})));
  ASSERT_TRUE(run(storage::write_sync(pool, "a", "t", std::string(R"({"total":1})"))));
  auto same = run(commands::ensure_main_and_sync(deps())).value();
  ASSERT_TRUE(same);
  // No configuration row is applied in this test, so the workspace id is empty; the last test
  // covers the other case.
  EXPECT_EQ(same->workspace_id, "");
  EXPECT_EQ(events, "");
  // Writing without counts keeps the saved ones and moves only the time, from "t" to "t2".
  ASSERT_TRUE(run(storage::write_sync(pool, "a", "t2", std::nullopt)));
  EXPECT_EQ(q("SELECT counts_json || last_full_sync FROM shared_contact_sync"), R"({"total":1}t2)");
  // The comparison yields 1 for b and 0 for a, so one statement moves the main flag.
  test::exec(pool, "UPDATE accounts SET is_main = (id = 'b')");
  auto moved = run(commands::ensure_main_and_sync(deps())).value();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->account_id, "b");
  EXPECT_EQ(events, R"(reset:null;changed:{"account_id":null};)");
  // Counts cannot be negative, so a sum of 0 proves each of the three tables empty, the seeded
  // categories included.
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM shared_contacts) + (SELECT COUNT(*) FROM shared_contact_sync) + "
              "(SELECT COUNT(*) FROM shared_contact_categories)"),
            "0");
}

TEST_F(SharedContactsCache, SearchResultsAddOnlyNewContactsAndOnlyForTheSameMainAccount) {
  ASSERT_TRUE(run(storage::upsert_contacts(pool, {contact_item("c1", "old@corp.test")}, {}, {{"c1", "{\"v\":1}"}})));
  // The call reports true although c1 is already cached: c1 keeps its old address and raw JSON,
  // and the sync row is bound to a with no counts, shown as "-".
  EXPECT_TRUE(run(storage::insert_new_contacts_for_main(pool, "a", {contact_item("c1", "new@corp.test"), contact_item("c2", {})},
                                                        {{"c1", "{\"v\":2}"}}, "now"))
                  .value());
  EXPECT_EQ(q("SELECT primary_email || raw_json FROM shared_contacts WHERE id = 'c1'"), "old@corp.test{\"v\":1}");
  EXPECT_EQ(q("SELECT account_id || last_full_sync || COALESCE(counts_json, '-') FROM shared_contact_sync"), "anow-");
  // Account a is still the main one, so results fetched for b are refused with false and no row is
  // written.
  EXPECT_FALSE(run(storage::insert_new_contacts_for_main(pool, "b", {contact_item("c3", {})}, {}, "now")).value());
  EXPECT_EQ(q("SELECT COUNT(*) FROM shared_contacts WHERE id = 'c3'"), "0");
}

TEST_F(SharedContactsCache, WorkspaceIdComesFromTheAppliedConfiguration) {
  test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, workspace_id, is_applied, raw_json, fetched_at) VALUES ('cfg', 'a@corp.test', 1, 42, 1, '{}', 'x')");
  auto context = run(client::resolve_main_context(pool)).value();
  ASSERT_TRUE(context);
  // The number 42 in the configuration row comes back as text.
  EXPECT_EQ(context->workspace_id, "42");
}

}  // namespace
}  // namespace brimlet::shared_contacts

// The stored chart: one replacement read back whole (orphans cleaned), a failed replacement keeps the former
// chart, the look-up by address equals the literal statement it stands in for, and avatars follow the chart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "../db/db_test_support.h"
#include "db/sqlite.h"
#include "orgchart/commands.h"
#include "orgchart/storage.h"

namespace brimlet::orgchart {
namespace {

using models::OrgChartDepartment;
using models::OrgChartUser;

// Runs the chart storage against a migrated SQLite database in a temporary directory, new for each
// test. upsert_snapshot replaces the chart, write_sync records the account, etag and time, and
// read_snapshot gives a chart only once that sync row exists. The address look-up and the avatar
// update work on what upsert_snapshot stored, so each test stores a chart first. Some checks query
// the tables directly, so that they do not rest on the storage code's own reading.
OrgChartUser chart_user(std::string id, std::string account, std::string name, std::vector<std::string> extra = {}) {
  OrgChartUser u;
  u.id = std::move(id);
  u.account = account;
  u.display_name = std::move(name);
  u.emails.push_back({account, std::nullopt, true});
  for (auto& e : extra) u.emails.push_back({std::move(e), "alias", false});
  return u;
}

class OrgChartStore : public ::testing::Test {
 protected:
  // The imap account and the gmail account matter to the avatar test, where only the first may
  // change; 'acc' is also the account named in the sync rows.
  OrgChartStore() {
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('acc', 'mina@corp.test', 'Mina', 'imap', 1, 'x', 'x'), ('g', 'g@gmail.test', 'G', 'gmail', 0, 'x', 'x')");
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  test::TempDir dir;
  // Must stay below dir, whose path it needs when it is initialised.
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
};

TEST_F(OrgChartStore, AReplacementReadsBackWholeWithOrphansCleaned) {
  // u1 is listed twice, at positions 0 and 9, and "ghost" is not among the users.
  OrgChartDepartment root{"d1", std::nullopt, "B", 1, std::nullopt, {{"u1", 0, 3, 4}, {"u1", 9, {}, {}}, {"ghost", 0, {}, {}}}};
  OrgChartDepartment lost{"d2", "missing", "A", 1, "desc", {{"u2", 1, {}, {}}}};
  auto upserted = run(storage::upsert_snapshot(
      pool, {root, lost},
      {chart_user("u1", "b@corp.test", "Bo"), chart_user("u2", "a@corp.test", "Al"), chart_user("u3", "c@corp.test", "Cy"),
       chart_user("u4", "d@corp.test", "Ab")},
      {{3, "old"}, {3, "Manager"}}, {{4, "Lead"}}));
  ASSERT_TRUE(upserted) << upserted.error().debug_text();
  // The upsert alone is not enough: the read succeeds but holds no chart until the sync row is
  // written.
  EXPECT_FALSE(run(storage::read_snapshot(pool)).value());  // no sync row yet
  ASSERT_TRUE(run(storage::write_sync(pool, "acc", std::nullopt, "t1")));
  auto snap = run(storage::read_snapshot(pool)).value();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->departments.size(), 2u);
  // Both departments have position 1, so the names decide: "A" comes before "B".
  EXPECT_EQ(snap->departments[0].id, "d2");  // position, then name
  // Its parent "missing" is not in the chart, so the department is kept as a root.
  EXPECT_FALSE(snap->departments[0].parent_id);
  ASSERT_EQ(snap->departments[1].members.size(), 1u);  // the repeat and the unknown user are not stored
  // The first listing of u1 wins; the repeat at position 9 does not overwrite it.
  EXPECT_EQ(snap->departments[1].members[0].position, 0);
  // u3 and u4 are in no department. Ab (u4) sorts before Cy (u3), so this is not id order.
  EXPECT_EQ(snap->unspecified_user_ids, (std::vector<std::string>{"u4", "u3"}));  // in display-name order
  // Two titles share id 3 and the later one stays. A repeated user id, by contrast, fails the
  // whole replacement, as the next test shows.
  EXPECT_EQ(snap->job_titles, (std::vector<models::OrgChartIdName>{{3, "Manager"}}));
  EXPECT_FALSE(snap->etag);
  EXPECT_EQ(snap->synced_at, "t1");
}

TEST_F(OrgChartStore, TwoUsersWithOneIdKeepTheFormerChartAndSyncRow) {
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, {chart_user("u1", "a@corp.test", "A")}, {}, {})));
  ASSERT_TRUE(run(storage::write_sync(pool, "acc", std::string("\"e1\""), "t1")));
  // The second u2 makes the replacement fail after the former chart was due to be deleted, so u1
  // survives only if the deletion is undone as well.
  auto failed = run(storage::upsert_snapshot(pool, {}, {chart_user("u2", "b@corp.test", "B"), chart_user("u2", "c@corp.test", "C")}, {}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.database.query_failed");
  EXPECT_EQ(q("SELECT group_concat(id) FROM orgchart_users"), "u1");
  EXPECT_EQ(q("SELECT etag || synced_at FROM orgchart_sync"), "\"e1\"t1");
  // The look-up must work too, which shows that the data it reads was kept along with the user
  // row.
  auto found = run(storage::find_user_by_email(pool, "A@corp.test")).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "u1");
}

TEST_F(OrgChartStore, LookUpByAccountOrAnyAddressIgnoringCaseAndBlanks) {
  auto mina = chart_user("u1", "Mina@Corp.test", "Mina", {"m.kim@corp.test"});
  mina.job_position = models::OrgChartJobPosition{7, "Lead"};
  auto orphan_position = chart_user("u2", "x@corp.test", "X");
  // Position 99 is not in the list of positions passed to the upsert, while 7 is.
  orphan_position.job_position = models::OrgChartJobPosition{99, "Gone"};
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, {mina, orphan_position}, {}, {{7, "Lead"}})));
  // The probes cover surrounding blanks, another case of the account, and another case of the
  // alias.
  for (const char* address : {" Mina@Corp.test ", "mina@corp.test", "M.KIM@corp.test"}) {
    auto found = run(storage::find_user_by_email(pool, address)).value();
    ASSERT_TRUE(found) << address;
    EXPECT_EQ(found->id, "u1");
    EXPECT_EQ(found->job_position, (std::optional<models::OrgChartJobPosition>{{7, "Lead"}}));
  }
  // An address of blanks only finds nobody and is not an error.
  EXPECT_FALSE(run(storage::find_user_by_email(pool, "  ")).value());
  EXPECT_FALSE(run(storage::find_user_by_email(pool, "nobody@corp.test")).value());
  auto x = run(storage::find_user_by_email(pool, "x@corp.test")).value();
  ASSERT_TRUE(x);
  // The user is found, but a position missing from the stored list is not returned with it.
  EXPECT_FALSE(x->job_position);
}

// The indexed look-up against the statement it replaces, over random addresses that hit accounts, aliases, case
// variants and nothing; each address belongs to at most one user, so "the first row" is the same row.
TEST_F(OrgChartStore, IndexedLookUpEqualsTheLiteralStatement) {
  // A fixed seed repeats the same probe order on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<OrgChartUser> users;
  std::vector<std::string> probes;
  for (int i = 0; i < 300; ++i) {
    std::string account = "User" + std::to_string(i) + "@Corp.test";
    std::vector<std::string> extra;
    // Every third user gets an alias, 100 in all. With 300 accounts and 50 unknown addresses that
    // makes 450 probes.
    if (i % 3 == 0) extra.push_back("alias" + std::to_string(i) + "@CORP.test");
    users.push_back(chart_user("u" + std::to_string(i), account, "N" + std::to_string(i), extra));
    probes.push_back(account);
    if (!extra.empty()) probes.push_back(extra[0]);
  }
  for (int i = 0; i < 50; ++i) probes.push_back("none" + std::to_string(i) + "@corp.test");
  std::shuffle(probes.begin(), probes.end(), rng);
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, users, {}, {})));
  auto conn = test::run(pool->acquire());
  for (const auto& probe : probes) {
    std::string lowered = probe;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold. The literal statement compares against LOWER(), so its parameter must be lowered
    // first.
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto stmt = conn->get().prepare(
        "SELECT u.id FROM orgchart_users u WHERE LOWER(u.account) = ? OR EXISTS ( SELECT 1 FROM json_each(u.emails_json) "
        "AS je WHERE LOWER(json_extract(je.value, '$.address')) = ? ) LIMIT 1");
    stmt->bind_all(lowered, lowered);
    auto row = stmt->step();
    ASSERT_TRUE(row);
    std::optional<std::string> literal;
    // No row leaves this empty, so for the unknown addresses both sides must agree on finding
    // nobody.
    if (*row) literal = stmt->column_text(0);
    auto ours = run(storage::find_user_by_email(pool, probe));
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours ? std::optional<std::string>((*ours)->id) : std::nullopt, literal) << probe;
  }
  // The plan reads the indexes, never a scan of the users with their JSON lists.
  auto plan = conn->get().prepare(
      "EXPLAIN QUERY PLAN SELECT u.id FROM orgchart_users u WHERE u.id IN (SELECT id FROM orgchart_users WHERE "
      "LOWER(account) = ?1 UNION ALL SELECT user_id FROM orgchart_user_addresses WHERE address = ?1) LIMIT 1");
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step; joining them lets the
  // checks search the whole plan at once.
  std::string details;
  while (plan->step().value_or(false)) details += plan->column_text(3) + ";";
  EXPECT_EQ(details.find("SCAN u"), std::string::npos) << details;
  EXPECT_NE(details.find("idx_orgchart_users_account_lower"), std::string::npos) << details;
}

TEST_F(OrgChartStore, AvatarsFollowTheChartAndGmailIsUntouched) {
  // Gives the gmail account a photo of its own, so an overwrite by the chart's photo for the same
  // address would show.
  test::exec(pool, "UPDATE accounts SET avatar_url = 'gmail-photo' WHERE id = 'g'");
  auto mina = chart_user("u1", "mina@corp.test", "Mina");
  mina.profile_photo_url = "https://photos.test/m";
  auto g = chart_user("u2", "g@gmail.test", "G");
  g.profile_photo_url = "https://photos.test/g";
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, {mina, g}, {}, {})));
  // The result tells whether any account changed: true now, false on the repeat below with the
  // same chart.
  EXPECT_TRUE(run(commands::sync_accounts_avatar_url(pool)).value());
  EXPECT_EQ(q("SELECT avatar_url FROM accounts WHERE id = 'acc'"), "https://photos.test/m");
  EXPECT_EQ(q("SELECT avatar_url FROM accounts WHERE id = 'g'"), "gmail-photo");
  EXPECT_FALSE(run(commands::sync_accounts_avatar_url(pool)).value());  // nothing changes the second time
  // The same user without a photo: the avatar taken from the former chart must be cleared, not
  // left behind.
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, {chart_user("u1", "mina@corp.test", "Mina")}, {}, {})));
  EXPECT_TRUE(run(commands::sync_accounts_avatar_url(pool)).value());
  // COALESCE turns NULL into a text, so a cleared avatar can be told from an empty one.
  EXPECT_EQ(q("SELECT COALESCE(avatar_url, 'null') FROM accounts WHERE id = 'acc'"), "null");
}

TEST_F(OrgChartStore, UnreadableStoredListsReadAsEmpty) {
  ASSERT_TRUE(run(storage::upsert_snapshot(pool, {}, {chart_user("u1", "a@corp.test", "A")}, {}, {})));
  // Writes past the storage code to put an object where a list belongs and a NULL name; the
  // account column is untouched, so the user can still be found by it.
  test::exec(pool, "UPDATE orgchart_users SET emails_json = '{\"address\":1}', display_name = NULL");
  auto found = run(storage::find_user_by_email(pool, "a@corp.test")).value();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->emails.empty());
  // A NULL name reads as the empty text and does not fail the look-up.
  EXPECT_EQ(found->display_name, "");
}

}  // namespace
}  // namespace brimlet::orgchart

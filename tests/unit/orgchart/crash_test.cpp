// A writer killed (SIGKILL) part-way through replacing a 10,000-user chart leaves the former chart or the new
// one, each whole: the deletions and the inserts are one transaction. The kill lands while the child is inside
// its replacement (it says so through a pipe, then the parent waits on the write-ahead log growing).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "../db/db_test_support.h"
#include "orgchart/storage.h"

namespace brimlet::orgchart {
namespace {

// Builds charts whose ids all start with one prefix, so rows of the former chart ("a") and the new
// one ("b") can be told apart after a crash. The parent stores "a" with its sync row, then three
// times forks a child that writes "b" and kills it once the write-ahead log has grown by a set
// amount. After each kill it reopens the database and counts rows. The directory carries over
// between rounds, so a later round may start from "b" if an earlier child committed.
std::vector<models::OrgChartUser> crash_chart(const std::string& prefix, int users) {
  std::vector<models::OrgChartUser> out;
  out.reserve(users);
  for (int i = 0; i < users; ++i) {
    models::OrgChartUser u;
    u.id = prefix + std::to_string(i);
    u.account = u.id + "@corp.test";
    u.display_name = "User " + u.id;
    u.emails = {{u.account, std::nullopt, true}, {prefix + "alias" + std::to_string(i) + "@corp.test", "alias", false}};
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<models::OrgChartDepartment> crash_departments(const std::string& prefix, int users) {
  std::vector<models::OrgChartDepartment> out;
  for (int d = 0; d < 1000; ++d) {
    models::OrgChartDepartment dep;
    dep.id = prefix + "d" + std::to_string(d);
    dep.name = dep.id;
    // Integer division makes a tree with up to ten children per node: 57 hangs under 5, 5 under 0,
    // and 0 is the root. A parent always has a lower number than its child.
    if (d > 0) dep.parent_id = prefix + "d" + std::to_string(d / 10);
    // With 10,000 users, department 7 takes users 7, 1007, ... 9007. Each user falls into exactly
    // one department, so the snapshot must list no unspecified users.
    for (int i = d; i < users; i += 1000) dep.members.push_back({prefix + std::to_string(i), 0, {}, {}});
    out.push_back(std::move(dep));
  }
  return out;
}

// Slow in the sanitizer build (two 10,000-user charts written per round): see tests/ctest_costs.txt.
TEST(OrgChartCrash, AKilledReplacementLeavesTheFormerOrTheNewChartWhole) {
  constexpr int kUsers = 10000;
  test::TempDir dir;
  {
    // The inner block drops the parent's pool before the fork, since SQLite connections must not
    // be carried into a child process.
    auto pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('acc', 'me@corp.test', 'Me', 'imap', 1, 'x', 'x')");
    ASSERT_TRUE(test::run(storage::upsert_snapshot(pool, crash_departments("a", kUsers), crash_chart("a", kUsers), {}, {})));
    ASSERT_TRUE(test::run(storage::write_sync(pool, "acc", std::nullopt, "t")));
  }
  const auto wal = dir.path() / "brimlet.db-wal";
  // The growing thresholds move the kill from early in the write to further into it.
  for (std::uintmax_t grown : {std::uintmax_t{64 * 1024}, std::uintmax_t{1024 * 1024}, std::uintmax_t{4 * 1024 * 1024}}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto pool = test::migrated_pool(dir.path());
      // Both lists are built before the byte is sent, so that once the parent hears it, only the
      // replacement is left to run.
      auto users = crash_chart("b", kUsers);
      auto departments = crash_departments("b", kUsers);
      (void)!::write(ready[1], "x", 1);
      (void)test::run(storage::upsert_snapshot(pool, std::move(departments), std::move(users), {}, {}));
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and a failed assertion, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::error_code ec;
    const auto start = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
      if (now >= start + grown) break;
      int status = 0;
      // A child that finishes before the log grows far enough also ends the wait; the checks below
      // accept the new chart as well.
      if (::waitpid(child, &status, WNOHANG) == child) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Opening the database again lets SQLite recover the log, ignoring frames that no commit
    // followed.
    auto pool = test::migrated_pool(dir.path());
    const auto total = test::scalar(pool, "SELECT COUNT(*) FROM orgchart_users");
    const auto a = test::scalar(pool, "SELECT COUNT(*) FROM orgchart_users WHERE id LIKE 'a%'");
    const auto b = test::scalar(pool, "SELECT COUNT(*) FROM orgchart_users WHERE id LIKE 'b%'");
    EXPECT_EQ(total, "10000") << "after " << grown;
    // Together with the total of 10000, one prefix holding every row rules out a mixture.
    EXPECT_TRUE(a == "10000" || b == "10000") << "a=" << a << " b=" << b;
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM orgchart_departments"), "1000");
    // Two addresses per user, the account and the alias.
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM orgchart_user_addresses"), "20000");
    EXPECT_EQ(test::scalar(pool, "SELECT account_id FROM orgchart_sync"), "acc");
    auto snap = test::run(storage::read_snapshot(pool));
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->users.size(), 10000u);
    EXPECT_TRUE((*snap)->unspecified_user_ids.empty());
  }
}

}  // namespace
}  // namespace brimlet::orgchart

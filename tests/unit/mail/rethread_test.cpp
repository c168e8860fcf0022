// The subject-rule repair of stored threads, alone and through the start-up runner.
#include <gtest/gtest.h>

#include "mail/rethread.h"
#include "mail_fixture.h"

namespace brimlet::mail::rethread {
namespace {

// Works on plain message rows, without folders or bridges, because the repairs are judged here by
// what they do to `thread_id` alone.
class Rethread : public test::MailStoreTest {
 protected:
  void message(const std::string& id, const std::string& account, const std::string& mid, const std::string& irt,
               const std::string& subject, const std::string& thread, const std::string& date) {
    // An empty argument becomes SQL NULL, so row `n` has no Message-ID at all rather than a blank
    // one. Values are pasted in unescaped, so test data must not contain a single quote.
    auto opt = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, in_reply_to, subject, thread_id, date, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', " + opt(mid) + ", " + opt(irt) +
                         ", " + opt(subject) + ", '" + thread + "', '" + date + "', 'c', 'u')");
  }
  std::string thread(const std::string& id) { return q("SELECT thread_id FROM messages WHERE id = '" + id + "'"); }
};

TEST_F(Rethread, SplitsPartsWithoutACommonSubject) {
  message("p", "acc", "<p@x>", "", "Budget", "T", "2024-01-01");
  message("r", "acc", "<r@x>", "<p@x>", "Lunch", "T", "2024-01-02");
  message("s", "acc", "<s@x>", "<p@x>", "Re: Budget", "T", "2024-01-03");
  message("d1", "acc", "<d@x>", "", "One", "D", "2024-01-04");
  message("d2", "acc", "<d@x>", "", "Other", "X", "2024-01-05");
  message("n", "acc", "", "", "Note", "T", "2024-01-06");
  // Three rows move. `r` replies to `p`, but "Lunch" does not match "Budget", so it gets a thread
  // named after its own Message-ID. `d2` shares `<d@x>` with `d1` and joins thread D despite the
  // other subject. `n` has no Message-ID and falls back to its row id. `s` stays, since "Re:
  // Budget" and "Budget" give the same key.
  auto moved = test::run(rethread_account_v2(pool, "acc"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(thread("p"), "T");
  EXPECT_EQ(thread("s"), "T");
  EXPECT_EQ(thread("r"), "<r@x>");
  EXPECT_EQ(thread("d2"), "D");
  EXPECT_EQ(thread("n"), "n");
  EXPECT_EQ(*moved, 3);
  // A second run finds nothing to move, so the repair's result is stable under its own rules.
  EXPECT_EQ(*test::run(rethread_account_v2(pool, "acc")), 0);
}

TEST_F(Rethread, RunnerAppliesBothRepairsOnceAndSkipsGmailForTheSubjectRule) {
  install_subject_rule();
  // Orphan siblings with different subjects: joined by the link repair, split again by the subject rule.
  message("a", "acc", "<a@x>", "<gone@x>", "Alpha", "A", "2024-01-01");
  message("b", "acc", "<b@x>", "<gone@x>", "Beta", "B", "2024-01-02");
  message("ga", "gacc", "<ga@x>", "<ggone@x>", "Alpha", "GA", "2024-01-01");
  message("gb", "gacc", "<gb@x>", "<ggone@x>", "Beta", "GB", "2024-01-02");
  test::run(db::fixups::rethread_run_once(pool));
  EXPECT_EQ(thread("a"), "A");
  EXPECT_EQ(thread("b"), "<b@x>");
  EXPECT_EQ(thread("ga"), "GA");
  // The link repair joined `gb` to `ga` through the shared parent `<ggone@x>`. The subjects differ
  // here too, but this account is skipped by the subject rule, so the pair stays together.
  EXPECT_EQ(thread("gb"), "GA");
  EXPECT_EQ(q("SELECT group_concat(name) FROM (SELECT name FROM _data_fixups WHERE name LIKE 'rethread%' ORDER BY name)"),
            "rethread_orphan_siblings_v1,rethread_subject_rule_v2");
  // A thread set by hand after the first run has to survive the second, which shows that a repair
  // whose name is recorded is not applied again.
  test::exec(pool, "UPDATE messages SET thread_id = 'Z' WHERE id = 'b'");
  test::run(db::fixups::rethread_run_once(pool));
  EXPECT_EQ(thread("b"), "Z");
}

}  // namespace
}  // namespace brimlet::mail::rethread

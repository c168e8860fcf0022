// A split's new series waits on the write that ends the series it splits (the cut), as the store keeps the link:
// whatever path writes the cut's verdict, a landing frees the new series (sent at once, not a minute later), a loss
// to another client's copy or a refusal for good takes it away unsent, anything else leaves it waiting.
#include <gtest/gtest.h>

#include "caldav/split_tails.h"
#include "caldav/verdict_rows.h"
#include "calendar_fixture.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace machine = caldav::push_machine;

class SplitTails : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    seed();
  }
  void seed() {
    exec(pool, "DELETE FROM events");
    // The cut ("c", series "s") edited over "E0"; the new series ("n") never sent, waiting on it; another new series
    // of the same cut the server already holds ("l").
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, deleted, etag, last_known_etag, "
               "push_status, last_push_at, split_cut_id, created_at, updated_at) VALUES "
               "('c', 'cal', 'acc', 's', '2024-03-01', 1, 0, NULL, '\"E0\"', 'pending', 'mark', NULL, 't', 't'), "
               "('n', 'cal', 'acc', 'n1', '2024-03-04', 1, 0, NULL, NULL, 'pending', 'mark', 'c', 't', 't'), "
               "('l', 'cal', 'acc', 'l1', '2024-03-04', 0, 0, '\"L0\"', NULL, NULL, NULL, 'c', 't', 't')");
  }
  bool waits(const std::string& uid) { return run(caldav::split_tails::waits_on_cut(pool, "cal", uid)); }
  std::string tails() {
    return q("SELECT COALESCE(group_concat(id || ':' || COALESCE(split_cut_id, '-') || ':' || "
             "COALESCE(last_push_at, '-'), ' '), '') FROM (SELECT * FROM events WHERE id <> 'c' ORDER BY id)");
  }
};

TEST_F(SplitTails, TheCutsVerdictFreesDropsOrKeepsItsNewSeries) {
  struct Case {
    const char* name;
    machine::Verdict verdict;
    const char* read_as;  // the cut's version the push read ("t": as it stands; else an edit came since)
    const char* tails;    // the new series' rows after it: id, the cut they wait on, their in-flight mark
    bool waiting;
    bool deleted = false;  // the user deleted the series since the split (a tombstone)
  };
  const std::vector<Case> cases{
      {"Landed", machine::acknowledged("\"E1\""), "t", "l:-:- n:-:-", false},
      {"LandedNamingNoVersion", machine::acknowledged(std::nullopt), "t", "l:-:- n:-:-", false},
      {"LostToAnotherClientsCopy", {machine::Verdict::Kind::server_won, "\"E2\""}, "t", "l:c:-", false},
      {"RefusedForGood", machine::after_failure(403), "t", "l:c:-", false},
      {"TheUsersDeleteOfTheSeriesRefused", machine::delete_refused(true), "t", "l:c:-", false, true},
      {"NoAnswer", machine::after_failure(0), "t", "l:c:- n:c:mark", true},
      {"ServerBusy", machine::after_failure(503), "t", "l:c:- n:c:mark", true},
      {"ACopyThatCouldNotBeRead", machine::after_failure(412, false, false, true), "t", "l:c:- n:c:mark", true},
      // Held out of date over a copy that cannot be read: a 412 is told then, and the split is lost with it; a refusal
      // for good waits, untold, for the copy's read.
      {"A412HeldOverAnUnreadableCopy", {machine::Verdict::Kind::unreadable_copy, std::nullopt, 412}, "t", "l:c:-",
       false},
      {"ARefusalHeldOverAnUnreadableCopy", {machine::Verdict::Kind::unreadable_copy, std::nullopt, 403}, "t",
       "l:c:- n:c:mark", true},
      // The user changed the series since: the loss is of the write before that change, whose own push settles it.
      {"LostUnderANewerEdit", {machine::Verdict::Kind::server_won, "\"E2\""}, "older", "l:c:- n:c:mark", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    if (c.deleted) exec(pool, "UPDATE events SET deleted = 1 WHERE id = 'c'");
    ASSERT_TRUE(waits("n1"));
    const caldav::unanswered_put::Key cut{caldav::unanswered_put::Rows::event_series, "cal", "s"};
    ASSERT_TRUE(run(caldav::verdict_rows::apply(pool, cut, c.verdict, {{{"c", c.read_as}}, std::nullopt}, "now")));
    EXPECT_EQ(tails(), c.tails);
    EXPECT_EQ(waits("n1"), c.waiting);
  }
}

TEST_F(SplitTails, ANewSeriesThatLandedWaitsNoMoreAndOneWhoseCutIsCleanGoes) {
  const caldav::unanswered_put::Key tail{caldav::unanswered_put::Rows::event_series, "cal", "n1"};
  ASSERT_TRUE(run(caldav::verdict_rows::apply(pool, tail, machine::acknowledged("\"N1\""), {{{"n", "t"}}, std::nullopt},
                                              "now")));
  EXPECT_EQ(q("SELECT COALESCE(split_cut_id, '-') FROM events WHERE id = 'n'"), "-");
  // A cut the pull found landed (its copy read as our text) is clean without a push's verdict: nothing waits on it.
  exec(pool, "UPDATE events SET dirty = 0, etag = '\"E1\"' WHERE id = 'c'");
  exec(pool, "UPDATE events SET split_cut_id = 'c' WHERE id = 'n'");
  EXPECT_FALSE(waits("n1"));
  EXPECT_EQ(run(caldav::split_tails::tails_of(pool, "cal", "s")), (std::vector<std::string>{"l1", "n1"}));
}

}  // namespace
}  // namespace brimlet::test

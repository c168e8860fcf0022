// Series helpers: carried ends, exception attendees, the orphan test and clean-up, the master of a UID.
#include <gtest/gtest.h>

#include "calendar/exceptions.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace cal = calendar;
using namespace std::chrono;

cal::models::Event master(std::string dtstart, std::optional<std::string> rule) {
  cal::models::Event e;
  e.id = "m";
  e.uid = "u";
  e.dtstart = std::move(dtstart);
  e.rrule = std::move(rule);
  return e;
}

TEST(CarryTerminationTest, Table) {
  // The split is itself the fifth Monday's occurrence and does not count as before it: COUNT=10
  // less the four earlier ones leaves 6.
  const auto split = sys_days{2024y / 1 / 29} + hours{9};  // after the Mondays of the 1st, 8th, 15th and 22nd
  struct Case {
    const char* rule;
    std::optional<std::string> master_rule;
    const char* expected;
  };
  // The carried end is written last, without the RRULE: prefix. A COUNT used up before the split
  // becomes 0, never negative; beside an UNTIL it is dropped, and so is one that is not a number.
  // The key is matched in either case.
  const Case cases[] = {
      {"RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO", "FREQ=WEEKLY;COUNT=10;BYDAY=MO", "FREQ=WEEKLY;BYDAY=MO;COUNT=6"},
      {"FREQ=DAILY;UNTIL=20250131T000000Z;INTERVAL=2", "FREQ=DAILY;UNTIL=20250131T000000Z;INTERVAL=2",
       "FREQ=DAILY;INTERVAL=2;UNTIL=20250131T000000Z"},
      {"FREQ=WEEKLY;COUNT=3;BYDAY=MO", "FREQ=WEEKLY;COUNT=3;BYDAY=MO", "FREQ=WEEKLY;BYDAY=MO;COUNT=0"},
      {"FREQ=WEEKLY;COUNT=3;UNTIL=20240301T000000Z", "FREQ=WEEKLY;COUNT=3", "FREQ=WEEKLY;UNTIL=20240301T000000Z"},
      {"FREQ=WEEKLY;COUNT=many;;BYDAY=MO", "FREQ=WEEKLY;BYDAY=MO", "FREQ=WEEKLY;BYDAY=MO"},
      {"FREQ=WEEKLY;count=10", "FREQ=WEEKLY;COUNT=10", "FREQ=WEEKLY;COUNT=6"},
      // An empty series counts nothing before the split.
      {"FREQ=DAILY;COUNT=5", "FREQ=DAILY;UNTIL=20231201T000000Z", "FREQ=DAILY;COUNT=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = cal::recurrence::carry_termination(c.rule, master("2024-01-01T09:00:00Z", c.master_rule), split);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  auto refused = cal::recurrence::carry_termination("FREQ=DAILY;COUNT=5000", master("2024-01-01T09:00:00Z", "FREQ=DAILY;COUNT=5000"),
                                                    sys_days{2024y / 1 / 2});
  ASSERT_FALSE(refused);
  // Only the fixed head of the message is compared; what follows text= is left open.
  EXPECT_TRUE(refused.error().starts_with("count_instances_before: 730 상한 초과로 카운트 불확실 — split 거부 (text="));
}

TEST(ExceptionAttendeesTest, MasterAnswersWinForKnownAttendees) {
  std::vector<cal::models::EventAttendee> master_list{{.email = "Bob@X.org", .partstat = "ACCEPTED", .comment = "hi"}};
  std::vector<cal::models::EventAttendee> requested{{.email = " bob@x.org ", .partstat = "DECLINED"},
                                                    {.email = "new@x.org"},
                                                    {.email = "set@x.org", .partstat = "TENTATIVE"}};
  const auto got = cal::attendees::resolve_exception_attendees(requested, master_list);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].partstat, "ACCEPTED");
  EXPECT_EQ(got[0].comment, "hi");
  EXPECT_EQ(got[1].partstat, "NEEDS-ACTION");
  EXPECT_EQ(got[2].partstat, "TENTATIVE");
  // With no list requested at all, the exception takes the master's list as it stands.
  EXPECT_EQ(cal::attendees::resolve_exception_attendees(std::nullopt, master_list), master_list);
}

TEST(OrphanRiskTest, OnlyTimeAndRuleChangesCount) {
  // 15:00Z on 9 March is midnight of 10 March in Seoul, nine hours ahead, so this UNTIL ends on
  // the same day as the date-only one set below.
  auto before = master("2024-03-05", "FREQ=DAILY;UNTIL=20240309T150000Z");
  before.all_day = true;
  before.event_timezone = "Asia/Seoul";
  auto after = before;
  after.summary = "renamed";
  after.attendees.push_back({.email = "x@y"});
  EXPECT_FALSE(cal::recurrence::is_orphan_risk_change(before, after));
  after.rrule = "FREQ=DAILY;UNTIL=20240310";  // the same last day in Seoul
  EXPECT_FALSE(cal::recurrence::is_orphan_risk_change(before, after));
  // An excluded date can take away the occurrence an exception stands on, so this alone turns the
  // answer to true.
  after.exdate = "2024-03-07";
  EXPECT_TRUE(cal::recurrence::is_orphan_risk_change(before, after));
}

class SeriesRows : public CalendarStoreTest {};

TEST_F(SeriesRows, OrphanCleanUpAndMasterLookup) {
  // One master (no recurrence_id) and three exceptions, of which o1 is already marked deleted.
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, deleted, created_at, updated_at) VALUES "
             "('m', 'cal', 'acc', 's', NULL, 'x', 0, 'c', 'u'), ('k', 'cal', 'acc', 's', '20250110T090000Z', 'x', 0, 'c', 'u'),"
             "('o1', 'cal', 'acc', 's', '20250111T090000Z', 'x', 1, 'c', 'u'), ('o2', 'cal', 'acc', 's', '20250112T090000Z', 'x', 0, 'c', 'u')");
  {
    auto conn = run(pool->acquire());
    // The last argument lists the recurrence ids to keep. Both o1 and o2 go, so a row marked
    // deleted is removed and counted too.
    auto n = cal::storage::delete_orphan_exceptions(conn->get(), "cal", "s", {"20250110T090000Z"});
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2);
    // An empty list keeps no exception: k, spared above, goes now, while the master stays.
    auto all = cal::storage::delete_orphan_exceptions(conn->get(), "cal", "s", {});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, 1);
  }
  EXPECT_EQ(q("SELECT group_concat(id) FROM events"), "m");
  auto found = run(cal::storage::find_master_event_id_by_uid(pool, "acc", "s"));
  // The outer value tells that the lookup ran, the inner one that a master was found; both are
  // needed before the id is read.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, "m");
  // Only in a calendar another person shared: not the account's own copy.
  exec(pool, "UPDATE calendars SET is_shared = 1, owner_email = 'boss@corp.test' WHERE id = 'cal'");
  auto shared = run(cal::storage::find_master_event_id_by_uid(pool, "acc", "s"));
  // Finding no master is a success with an empty value, whereas get_calendar below answers an
  // unknown id with an error.
  ASSERT_TRUE(shared);
  EXPECT_FALSE(*shared);
  auto missing = run(cal::storage::get_calendar(pool, "nope"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace brimlet::test

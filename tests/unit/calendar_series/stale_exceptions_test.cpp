// The cut-off of a shortened Google series: which exception rows its end removes, read by the Google
// recurrence-id rule in the series' zone.
#include <gtest/gtest.h>

#include "../db/db_test_support.h"
#include "commands/calendar/google_series.h"
#include "commands/calendar/split_point.h"

namespace brimlet::commands::calendar {
namespace {

TEST(StaleGmailExceptions, ThoseAtOrAfterTheCutOffGoAndUnreadableOnesStay) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, updated_at) "
                   "VALUES ('a', 'a@gmail.example', 'A', 'gmail', 'oauth', 1, 't', 't')");
  test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, created_at, updated_at) VALUES "
                   "('c', 'a', 'C', 'a@gmail.example', 'event', 't', 't'), ('c2', 'a', 'C2', 'x', 'event', 't', 't')");
  struct Row {
    const char *id, *calendar, *uid, *rid;
    bool stays;
  };
  // Cut-off 2027-03-28T01:00:00Z = 03:00 summer time in Berlin, right after the skipped hour 02:00-03:00.
  const Row rows[] = {
      {"at_instant", "c", "s", "2027-03-28T01:00:00Z", false},
      {"second_before", "c", "s", "2027-03-28T00:59:59Z", true},
      {"offset_after", "c", "s", "2027-03-28T03:00:00+02:00", false},
      {"local_at", "c", "s", "2027-03-28T03:00:00", false},
      {"local_before", "c", "s", "2027-03-28T01:59:59", true},
      // A wall time the clock change skips gives no instant and stays.
      {"skipped", "c", "s", "2027-03-28T02:30:00", true},
      {"date_after", "c", "s", "2027-03-29", false},
      {"compact", "c", "s", "20270329T090000Z", true},
      {"junk", "c", "s", "next tuesday", true},
      {"other_uid", "c", "t", "2027-04-01T00:00:00Z", true},
      {"other_calendar", "c2", "s", "2027-04-01T00:00:00Z", true},
  };
  test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, rrule, status, created_at, updated_at) "
                   "VALUES ('m', 'c', 'a', 's', '2027-03-01T09:00:00', 'FREQ=DAILY', 'CONFIRMED', 't', 't')");
  for (const auto& r : rows)
    test::exec(pool, std::string("INSERT INTO events (id, calendar_id, account_id, uid, dtstart, status, recurrence_id, "
                                 "created_at, updated_at) VALUES ('") + r.id + "', '" + r.calendar + "', 'a', '" + r.uid +
                         "', 'x', 'CONFIRMED', '" + r.rid + "', 't', 't')");
  const auto cutoff = split_cutoff(*parse_split_at("2027-03-28T01:00:00Z"));
  auto conn = test::run(pool->acquire());
  ASSERT_TRUE(conn);
  auto deleted = delete_stale_gmail_exceptions(conn->get(), "c", "s", "m", std::string("Europe/Berlin"), cutoff);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 4u);
  for (const auto& r : rows)
    EXPECT_EQ(test::scalar(pool, std::string("SELECT COUNT(*) FROM events WHERE id = '") + r.id + "'"),
              r.stays ? "1" : "0")
        << r.id;
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM events WHERE id = 'm'"), "1");

  // An unknown zone reads a wall time as UTC.
  test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, status, recurrence_id, created_at, "
                   "updated_at) VALUES ('floating', 'c', 'a', 's', 'x', 'CONFIRMED', '2027-03-28T01:00:00', 't', 't')");
  auto unknown = delete_stale_gmail_exceptions(conn->get(), "c", "s", "m", std::string("Not/AZone"), cutoff);
  ASSERT_TRUE(unknown);
  // The floating row, "local_before" (01:59:59 UTC) and "skipped" (02:30 UTC).
  EXPECT_EQ(*unknown, 3u);
}

}  // namespace
}  // namespace brimlet::commands::calendar

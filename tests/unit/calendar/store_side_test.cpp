// What the invitation commands get from the calendar store once it is installed: zoned times in UTC (a skipped
// hour read an hour later, an unknown zone giving nothing), the account's own master of a UID, and failures for
// what the store cannot answer; and the calendars in the display order a Google invitation's candidates follow.
#include <gtest/gtest.h>

#include "calendar/storage/folders.h"
#include "commands/calendar_side.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

// Most tests go through the interface the mail commands use, so they check the installed adapter
// together with the store behind it, on a real database.
class StoreSide : public CalendarStoreTest {
 protected:
  std::shared_ptr<mail::reading::CalendarSide> side = commands::calendar_store_side();
};

TEST_F(StoreSide, ZonedTimesInUtc) {
  struct Case {
    const char *local, *tzid;
    std::optional<std::string> utc;
  };
  // Berlin moves to summer time on 31 March 2024, so 09:00 is 08:00Z the day before and 07:00Z the
  // day after. The skipped 02:30 in New York is read as 03:30 at UTC-4, giving 07:30Z; the
  // repeated 01:30 takes the first pass, also at UTC-4, giving 05:30Z rather than 06:30Z. Windows
  // zone names are understood, and a trailing Z outweighs the zone given beside it.
  const Case cases[] = {
      {"2024-03-30T09:00:00", "Europe/Berlin", "2024-03-30T08:00:00Z"},
      {"2024-04-01T09:00:00", "Europe/Berlin", "2024-04-01T07:00:00Z"},
      {"2024-03-10T02:30:00", "America/New_York", "2024-03-10T07:30:00Z"},  // skipped hour
      {"2024-11-03T01:30:00", "America/New_York", "2024-11-03T05:30:00Z"},  // repeated hour: the earlier
      {"2024-06-01T12:00:00", "Tokyo Standard Time", "2024-06-01T03:00:00Z"},
      {"2024-06-01T12:00:00", "UTC", "2024-06-01T12:00:00Z"},
      {"2024-06-01T12:00:00Z", "Asia/Seoul", "2024-06-01T12:00:00Z"},
      {"2024-06-01T12:00:00", "Mars/Olympus", std::nullopt},
      {"not a time", "Asia/Seoul", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " " + c.tzid);
    auto utc = side->zone_to_utc(c.local, c.tzid);
    // Two layers: an unknown zone or unreadable time is still a successful call, whose value is
    // empty.
    ASSERT_TRUE(utc) << utc.error();
    EXPECT_EQ(*utc, c.utc);
  }
}

TEST_F(StoreSide, CalendarsInDisplayOrderAndAFailure) {
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, access_level, is_default, created_at, "
             "updated_at) VALUES ('sub', 'acc', 'aaa', 'https://feed/x.ics', 'subscription', 'reader', 0, 'c', 'u'), "
             "('home', 'acc', 'zulu', '/home/', 'event', 'owner', 1, 'c', 'u')");
  auto listed = run(calendar::storage::list_calendars(pool, "acc"));
  ASSERT_TRUE(listed) << listed.error();
  std::string shown;
  for (const auto& c : *listed)
    shown += c.id + "," + c.url + "," + c.calendar_type + "," + c.access_level + "," + (c.is_default ? "1" : "0") + " ";
  // The default calendar comes first although 'zulu' sorts after 'aaa', and the read-only
  // subscription comes last despite its name, so the name alone does not decide the order.
  EXPECT_EQ(shown, "home,/home/,event,owner,1 cal,/dav/cal/,mixed,owner,0 sub,https://feed/x.ics,subscription,reader,0 ");

  // With the table renamed the query itself fails; that must surface as an error with text, not as
  // an account without calendars.
  exec(pool, "ALTER TABLE calendars RENAME TO calendars_gone");
  auto failed = run(calendar::storage::list_calendars(pool, "acc"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_F(StoreSide, OwnMasterOnlyAndTheRestStillFails) {
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_shared, owner_email, created_at, updated_at) VALUES "
             "('shared', 'acc', 'Theirs', '/theirs/', 1, 'boss@example.org', 'c', 'u')");
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, deleted, created_at, updated_at) "
             "VALUES ('theirs', 'shared', 'acc', 'u1', NULL, 'x', 0, 'c', 'u'), "
             "('gone', 'cal', 'acc', 'u2', NULL, 'x', 1, 'c', 'u'), ('mine', 'cal', 'acc', 'u2', 'r', 'x', 0, 'c', 'u'), "
             "('own', 'cal', 'acc', 'u3', NULL, 'x', 0, 'c', 'u')");
  // u1 has a master only in a calendar shared by someone else. u2's master is deleted and its live
  // row is an exception, which does not stand in for it. Only u3 has a live master in the
  // account's own calendar.
  for (const auto& [uid, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"u1", std::nullopt}, {"u2", std::nullopt}, {"u3", "own"}}) {
    SCOPED_TRACE(uid);
    auto found = run(side->find_master_event_id_by_uid(pool, "acc", uid));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, expected);
  }
  // A calendar without any VEVENT parses successfully to no event, which differs from a failure.
  auto parsed = side->parse_vevent("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(*parsed);
  // 'own' is the master found above, so this failure is not due to a missing event.
  auto answered = run(side->respond_partstat_all(pool, std::nullopt, "acc", "own", "ACCEPTED", std::nullopt));
  ASSERT_FALSE(answered);
}

}  // namespace
}  // namespace brimlet::test

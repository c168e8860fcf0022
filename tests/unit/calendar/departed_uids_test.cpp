// A member that left a calendar's listing may have been moved over a resource of its UID in another calendar, where
// the version stored can stand unchanged: those calendars are listed at their next pull, no other.
#include <gtest/gtest.h>

#include "calendar/storage/departed_uids.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

class DepartedUids : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, created_at, updated_at) VALUES "
               "('home', 'acc', 'Home', '/dav/home/', 1, 'c', 'u'), ('trips', 'acc', 'Trips', '/dav/trips/', 1, 'c', 'u'),"
               "('off', 'acc', 'Off', '/dav/off/', 0, 'c', 'u'), ('other', 'acc', 'Other', '/dav/other/', 1, 'c', 'u'),"
               "('binned', 'acc', 'Binned', '/dav/binned/', 1, 'c', 'u')");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, created_at, updated_at) VALUES "
               "('left', 'cal', 'acc', 'u1', 0, 'c', 'u'), ('h', 'home', 'acc', 'u1', 0, 'c', 'u'),"
               "('o', 'off', 'acc', 'u1', 0, 'c', 'u'), ('x', 'other', 'acc', 'u9', 0, 'c', 'u'),"
               "('g', 'gcal', 'gacc', 'u1', 0, 'c', 'u')");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, deleted, created_at, updated_at) VALUES "
               "('b', 'binned', 'acc', 'u1', 1, 1, 'c', 'u')");
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, created_at, updated_at) VALUES "
               "('t', 'trips', 'acc', 'u2', 'x', 'c', 'u')");
  }
};

TEST_F(DepartedUids, OnlyTheAccountsOtherSyncedCalendarsHoldingTheUidAreListedAgain) {
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(storage::relist_holders_of_departed_uids_on(conn->get(), "cal", {"u1", "u2"}));
    ASSERT_TRUE(storage::relist_holders_of_departed_uids_on(conn->get(), "cal", {}));
  }
  struct Case {
    const char* calendar;
    const char* writes;
  };
  const Case cases[] = {
      {"home", "1"},    // a to-do of the UID
      {"trips", "1"},   // an event of the UID
      {"cal", "0"},     // the calendar the member left
      {"off", "0"},     // not synced: never pulled
      {"other", "0"},   // another UID only
      {"binned", "0"},  // the user's delete of it, still to be sent
      {"gcal", "0"},    // another account's
  };
  for (const auto& c : cases)
    EXPECT_EQ(q(std::string("SELECT unlisted_writes FROM calendars WHERE id = '") + c.calendar + "'"), c.writes)
        << c.calendar;
}

}  // namespace
}  // namespace brimlet::test

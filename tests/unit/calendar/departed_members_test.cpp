// Which member read in a calendar is the user's item arrived from another calendar: its name and ETag are those of
// a row elsewhere in the account that a write of ours went out for, or of such a row a pull dropped lately.
#include <gtest/gtest.h>

#include "calendar/storage/departed_members.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

class DepartedMembers : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
               "('home', 'acc', 'Home', '/dav/home/', 'c', 'u'), ('gother', 'gacc', 'G2', '/dav/g/', 'c', 'u')");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, etag, url, dirty, last_push_at, created_at, "
               "updated_at) VALUES "
               "('w', 'cal', 'acc', 'u1', '\"r5\"', '/dav/cal/item.ics', 0, 't', 'c', 'u'),"
               "('i', 'cal', 'acc', 'u5', '\"r8\"', '/dav/cal/import.ics', 0, NULL, 'c', 'u'),"
               "('h', 'home', 'acc', 'u2', '\"r1\"', '/dav/home/own.ics', 0, 't', 'c', 'u'),"
               "('g', 'gother', 'gacc', 'u3', '\"r9\"', '/dav/g/foreign.ics', 0, 't', 'c', 'u')");
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, etag, url, dirty, last_push_at, created_at, "
               "updated_at) VALUES ('e', 'cal', 'acc', 'u4', 'x', '\"r6\"', '/dav/cal/Event%20One.ics', 0, 't', 'c', 'u')");
  }

  std::set<std::string> arrived(std::vector<std::pair<std::string, std::optional<std::string>>> members) {
    auto conn = run(pool->acquire());
    auto items = storage::arrived_items_on(conn->get(), "home", members);
    EXPECT_TRUE(items) << items.error();
    return items ? *items : std::set<std::string>{};
  }
};

TEST_F(DepartedMembers, AMemberIsTheItemOnlyByTheNameAndEtagOfARowOfOursElsewhereInTheAccount) {
  struct Case {
    const char* href;
    std::optional<std::string> etag;
    bool item;
  };
  const Case cases[] = {
      {"/dav/home/item.ics", "\"r5\"", true},           // the to-do row's own resource, moved here
      {"/dav/home/Event%20One.ics", "\"r6\"", true},    // an event's, its name as the server writes it
      {"/dav/home/item-copy.ics", "\"r5\"", false},     // another name: a copy, whatever its version
      {"/dav/home/item.ics", "\"r4\"", false},          // another version at that name
      {"/dav/home/item.ics", std::nullopt, false},      // a member listed without a version proves nothing
      {"/dav/home/own.ics", "\"r1\"", false},           // a row of this calendar is no arrival
      {"/dav/home/foreign.ics", "\"r9\"", false},       // a row of another account
      {"/dav/home/import.ics", "\"r8\"", false},        // a row only read from the server: another client's
  };
  for (const auto& c : cases)
    EXPECT_EQ(arrived({{c.href, c.etag}}).contains(c.href), c.item) << c.href << " " << c.etag.value_or("-");
}

TEST_F(DepartedMembers, ARowDroppedWhenItsMemberLeftStillNamesTheItemForADay) {
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(storage::note_departed_members_on(
        conn->get(), {{"acc", "/dav/cal/gone.ics", "\"r7\""}, {"gacc", "/dav/g/theirs.ics", "\"r8\""}}));
  }
  EXPECT_EQ(arrived({{"/dav/home/gone.ics", "\"r7\""}, {"/dav/home/theirs.ics", "\"r8\""}}),
            std::set<std::string>{"/dav/home/gone.ics"});
  // Older than a day, the record goes with the next one noted.
  exec(pool, "UPDATE departed_members SET departed_at = '2000-01-01T00:00:00.000000000+00:00' WHERE name = 'gone.ics'");
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(storage::note_departed_members_on(conn->get(), {{"acc", "/dav/cal/next.ics", "\"r9\""}}));
  }
  EXPECT_TRUE(arrived({{"/dav/home/gone.ics", "\"r7\""}}).empty());
  EXPECT_EQ(arrived({{"/dav/home/next.ics", "\"r9\""}}), std::set<std::string>{"/dav/home/next.ics"});
}

}  // namespace
}  // namespace brimlet::test

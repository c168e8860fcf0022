// The server's text an unsent edit was made on, kept by the store beside the row whatever path writes it.
#include <gtest/gtest.h>

#include "calendar/storage/push_columns.h"
#include "calendar/storage/shared_resource.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
const caldav::unanswered_put::Key edited_series{caldav::unanswered_put::Rows::event_series, "cal", "s"};

class EditBase : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, url, etag, ical_data, created_at, "
               "updated_at) VALUES ('m', 'cal', 'acc', 's', 'x', 0, '/dav/cal/r.ics', 'E0', 'T0', 'c', 'u0')");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, url, etag, ical_data, created_at, "
               "updated_at) VALUES ('t', 'cal', 'acc', 'd', 0, '/dav/cal/r.ics', 'E0', 'D0', 'c', 'u0')");
  }
  // An edit as the store saves one: the row dirty, its ETag moved to the version the edit goes over.
  void edit(const std::string& table, const std::string& id, const std::string& text) {
    exec(pool, "UPDATE " + table + " SET ical_data = '" + text + "', dirty = 1, last_known_etag = COALESCE(etag, "
               "last_known_etag), etag = NULL, updated_at = updated_at || '+' WHERE id = '" + id + "'");
  }
  std::string bases(const std::string& uid) {
    auto found = run(storage::edit_base_texts(pool, "cal", uid));
    EXPECT_TRUE(found);
    std::string out;
    for (const auto& text : found ? *found : std::vector<std::string>{}) out += text + ";";
    return out;
  }
};

TEST_F(EditBase, IsTheCleanTextTheFirstEditLeftAndStaysThroughLaterEditsAndTransientFailures) {
  EXPECT_EQ(bases("s"), "");
  edit("events", "m", "T1");
  edit("events", "m", "T2");
  ASSERT_TRUE(run(storage::record_push_outcome(pool, edited_series, caldav::push_machine::after_failure(503))));
  exec(pool, "UPDATE events SET deleted = 1 WHERE id = 'm'");
  EXPECT_EQ(bases("s"), "T0;");
  edit("todos", "t", "D1");
  EXPECT_EQ(bases("d"), "D0;");
}

TEST_F(EditBase, GoesOnceTheRowIsCleanOrItsVersionMovesOnWithoutIt) {
  edit("events", "m", "T1");
  ASSERT_TRUE(run(storage::record_push_outcome(pool, edited_series, caldav::push_machine::acknowledged("E1"),
                                               {{{"m", q("SELECT updated_at FROM events")}}, std::nullopt})));
  EXPECT_EQ(q("SELECT dirty || COALESCE(base_ical, '-') FROM events"), "0-");
  // The next edit is made on what the server took.
  edit("events", "m", "T2");
  EXPECT_EQ(bases("s"), "T1;");
  // The version the edit goes over moved on (another item's write there): its text is not known here.
  exec(pool, "UPDATE events SET last_known_etag = 'E2' WHERE id = 'm'");
  EXPECT_EQ(bases("s"), "");
  edit("todos", "t", "D1");
  exec(pool, "UPDATE todos SET dirty = 0, etag = 'E3', ical_data = 'D3' WHERE id = 't'");
  EXPECT_EQ(q("SELECT COALESCE(base_ical, '-') FROM todos"), "-");
}

TEST_F(EditBase, FollowsTheEditOntoTheVersionsOurOwnWritesLeave) {
  // The event's text landed while the user edited it again: the newer edit goes over that version, made on that text.
  edit("events", "m", "T1");
  const std::string sent_at = q("SELECT updated_at FROM events");
  edit("events", "m", "T2");
  ASSERT_TRUE(run(storage::record_push_outcome(pool, edited_series, caldav::push_machine::acknowledged("E1"),
                                               {{{"m", sent_at}}, std::nullopt})));
  EXPECT_EQ(q("SELECT dirty || last_known_etag || COALESCE(base_ical, '-') FROM events"), "1E1-");
  ASSERT_TRUE(run(storage::base_newer_edit_on_landed(pool, "cal", "s", "E9", "T1")));
  EXPECT_EQ(bases("s"), "");
  ASSERT_TRUE(run(storage::base_newer_edit_on_landed(pool, "cal", "s", "E1", "T1")));
  EXPECT_EQ(bases("s"), "T1;");
  // The to-do's unsent edit rides along the event's next write, carried as the version it stood on held it.
  exec(pool, "UPDATE todos SET etag = 'E1' WHERE id = 't'");
  edit("todos", "t", "D1");
  EXPECT_EQ(bases("d"), "D0;");
  ASSERT_TRUE(run(storage::share_resource_etag(pool, "cal", "/dav/cal/r.ics", "s", "E2", "E1")));
  EXPECT_EQ(q("SELECT dirty || last_known_etag FROM todos"), "1E2");
  EXPECT_EQ(bases("d"), "D0;");
}

TEST_F(EditBase, FollowsAToDosEditOntoTheVersionItsOwnLandedTextLeaves) {
  // The to-do's text landed while the user edited it again. A to-do of the same UID in another calendar, standing on
  // a version of the same name there, is not that to-do.
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES ('cal2', 'acc', "
             "'Home', '/dav/cal2/', 'c', 'c')");
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, url, etag, ical_data, created_at, "
             "updated_at) VALUES ('t2', 'cal2', 'acc', 'd', 1, '/dav/cal2/r.ics', NULL, 'X', 'c', 'u0')");
  exec(pool, "UPDATE todos SET last_known_etag = 'E1' WHERE id = 't2'");
  const caldav::unanswered_put::Key edited_todo{caldav::unanswered_put::Rows::todo, "t", {}};
  edit("todos", "t", "D1");
  const std::string sent_at = q("SELECT updated_at FROM todos WHERE id = 't'");
  edit("todos", "t", "D2");
  ASSERT_TRUE(run(storage::record_push_outcome(pool, edited_todo, caldav::push_machine::acknowledged("E1"),
                                               {{{"t", sent_at}}, std::nullopt})));
  EXPECT_EQ(q("SELECT dirty || last_known_etag || COALESCE(base_ical, '-') FROM todos WHERE id = 't'"), "1E1-");
  ASSERT_TRUE(run(storage::base_newer_todo_edit_on_landed(pool, "t", "d", "E9", "D1")));
  EXPECT_EQ(bases("d"), "");
  ASSERT_TRUE(run(storage::base_newer_todo_edit_on_landed(pool, "t", "d", "E1", "D1")));
  EXPECT_EQ(q("SELECT group_concat(id || ':' || COALESCE(base_ical, '-')) FROM todos"), "t:D1,t2:-");
}

}  // namespace
}  // namespace brimlet::test

// A folder the server no longer lists, kept for the items that never reached it: what each held item keeps of the
// refusal its version met.
#include <gtest/gtest.h>

#include "calendar/storage/removed_calendar.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

class RemovedCalendar : public CalendarStoreTest {
 protected:
  void todo(const std::string& id, int dirty, const std::string& push_status, const std::string& refused) {
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, push_status, push_refused_status, "
               "created_at, updated_at) VALUES ('" + id + "', 'cal', 'acc', 'u-" + id + "', " + std::to_string(dirty) +
               ", " + push_status + ", " + refused + ", 'c', 'u')");
  }
  std::string held(const std::string& id) {
    return q("SELECT COALESCE(push_status, '-') || ' ' || COALESCE(push_refused_status, '-') FROM todos WHERE id = '" +
             id + "'");
  }
};

TEST_F(RemovedCalendar, OnlyAVersionTheServerRefusedKeepsItsStatusWhenHeld) {
  struct Case {
    std::string id, push_status, refused, held;
    std::int64_t reported;
  };
  const std::vector<Case> cases = {
      {"refused", "'failed_refused'", "403", "collection_removed 403", 403},
      // An edit since the refusal: this version met none, whatever the column still holds.
      {"edited", "NULL", "403", "collection_removed -", 0},
      {"transient", "'failed_transient'", "NULL", "collection_removed -", 0},
      {"pending", "'pending'", "409", "collection_removed -", 0},
  };
  for (const auto& c : cases) todo(c.id, 1, c.push_status, c.refused);
  todo("clean", 0, "NULL", "NULL");
  auto unsent = run(storage::mark_calendar_removed(pool, "cal"));
  ASSERT_TRUE(unsent) << unsent.error();
  ASSERT_EQ(unsent->size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(held(c.id), c.held);
    for (const auto& item : *unsent) {
      if (item.id == c.id) {
        EXPECT_EQ(item.status, c.reported);
      }
    }
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE id = 'clean'"), "0");

  // Held again as it stands, it keeps the status; held after the user's next edit, it holds none.
  auto again = run(storage::hold_if_calendar_removed(pool, "todo", "cal", "refused"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(held("refused"), "collection_removed 403");
  EXPECT_EQ((*again)->status, 403);
  exec(pool, "UPDATE todos SET push_status = NULL WHERE id = 'refused'");
  auto edited = run(storage::hold_if_calendar_removed(pool, "todo", "cal", "refused"));
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ(held("refused"), "collection_removed -");
  EXPECT_EQ((*edited)->status, 0);
}

}  // namespace
}  // namespace brimlet::test

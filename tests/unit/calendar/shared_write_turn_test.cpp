// A pass's copy of a shared resource at a version a write of ours there replaced: older than the rows only when that
// write was answered after the pass began.
#include <gtest/gtest.h>

#include "calendar/storage/shared_write_turn.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

class SharedWriteTurnTest : public CalendarStoreTest {
 protected:
  // Two events of one resource, as another client's import leaves them.
  void share(const std::string& url) {
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, url, etag, ical_data, created_at, "
               "updated_at) VALUES ('a', 'cal', 'acc', 'ua', 'x', 0, '" + url + "', 'E0', 'T', 'c', 'u'), "
               "('b', 'cal', 'acc', 'ub', 'x', 0, '" + url + "', 'E0', 'T', 'c', 'u')");
  }
};

TEST_F(SharedWriteTurnTest, ACopyAtTheReplacedVersionIsOlderOnlyForAPassBegunBeforeTheAnswer) {
  const std::string url = "/dav/cal/import.ics";
  share(url);
  const auto before = storage::own_shared_writes_answered();
  {
    auto turn = run(storage::take_shared_write_turn(pool, "cal", url, "ub"));
    turn.wrote("E0", "E1");
  }
  const auto after = storage::own_shared_writes_answered();
  ASSERT_GT(after, before);
  struct Case {
    const char* what;
    std::string url;
    const char* etag;
    std::uint64_t pass_began;
    bool older;
  };
  for (const Case& c : {
           Case{"read before the answer", url, "E0", before, true},
           // The same version read again after it: another client put the same text back (an ETag hashing the text).
           Case{"read after the answer", url, "E0", after, false},
           Case{"the version our write left", url, "E1", before, false},
           Case{"another address", "/dav/cal/other.ics", "E0", before, false},
       })
    EXPECT_EQ(storage::replaced_by_own_write_since("cal", c.url, c.etag, c.pass_began), c.older) << c.what;
}

// A write of an address no other UID shares takes no turn and leaves nothing a pass would skip.
TEST_F(SharedWriteTurnTest, AWriteOfAnUnsharedAddressIsNotCounted) {
  const std::string url = "/dav/cal/alone.ics";
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, url, etag, ical_data, created_at, "
             "updated_at) VALUES ('c', 'cal', 'acc', 'uc', 'x', 0, '" + url + "', 'E0', 'T', 'c', 'u')");
  const auto before = storage::own_shared_writes_answered();
  auto turn = run(storage::take_shared_write_turn(pool, "cal", url, "uc"));
  turn.wrote("E0", "E1");
  EXPECT_EQ(storage::own_shared_writes_answered(), before);
  EXPECT_FALSE(storage::replaced_by_own_write_since("cal", url, "E0", before));
}

}  // namespace
}  // namespace brimlet::test

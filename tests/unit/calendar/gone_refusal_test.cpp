// A row whose edit was refused because its resource was gone, and the server's copy that comes back: at the row's
// address the pull takes it and the row is clean; in another calendar of the account the row gives way to it. What
// else the pull holds (an unsent or newer edit, a push on its way, a tombstone, a copy read before the refusal) stays.
#include <gtest/gtest.h>

#include <string>

#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/todos.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using namespace std::chrono;

constexpr const char* kRefusedAt = "2024-03-01T00:00:10+00:00";
constexpr const char* kReadAfter = "2024-03-01T00:00:20+00:00";
constexpr const char* kReadBefore = "2024-03-01T00:00:05+00:00";

class GoneRefusal : public CalendarStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool,
         "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
         "('cal2', 'acc', 'Home', '/dav/cal2/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    storage::set_clock([] { return sys_days{2024y / 3 / 1}; });
  }
  void TearDown() override { storage::set_clock({}); }

  bool todo() const { return std::string(GetParam()) == "todos"; }

  // A copy of `uid` in `calendar` of `account`: pulled (clean, read at `read_at`) or the user's edit (dirty).
  void save(const std::string& calendar, const std::string& account, const std::string& uid, bool dirty,
            std::optional<std::string> etag, const std::string& text, std::optional<std::string> read_at) {
    if (todo()) {
      storage::TodoValues t{.calendar_id = calendar, .account_id = account, .uid = uid};
      t.etag = std::move(etag), t.ical_data = text, t.dirty = dirty, t.read_at = std::move(read_at);
      t.url = "/dav/" + calendar + "/" + uid + ".ics";
      ASSERT_TRUE(run(storage::save_todo(pool, t)));
    } else {
      storage::EventValues e;
      e.calendar_id = calendar, e.account_id = account, e.uid = uid, e.dtstart = "2024-03-25T09:00:00";
      e.etag = std::move(etag), e.ical_data = text, e.dirty = dirty, e.read_at = std::move(read_at);
      e.url = "/dav/" + calendar + "/" + uid + ".ics";
      ASSERT_TRUE(run(storage::save_event(pool, e)));
    }
  }
  // The row in 'cal': pulled as "E", edited by the user ("L"), then `state` set on its push columns.
  void stored(const std::string& state) {
    save("cal", "acc", "u", false, "E", "S0", std::nullopt);
    save("cal", "acc", "u", true, std::nullopt, "L", std::nullopt);
    exec(pool, std::string("UPDATE ") + GetParam() + " SET " + state + " WHERE uid = 'u'");
  }
  // ETag, base ETag, dirty, push status, refusal, text of the row in `calendar`; "" when there is none.
  std::string row(const std::string& calendar = "cal") {
    return q(std::string("SELECT COALESCE(MAX(COALESCE(etag, '-') || ' ' || COALESCE(last_known_etag, '-') || ' ' || "
                         "dirty || ' ' || COALESCE(push_status, '-') || ' ' || COALESCE(push_refused_status, '-') || "
                         "' ' || ical_data), '') FROM ") +
             GetParam() + " WHERE calendar_id = '" + calendar + "' AND uid = 'u' AND deleted = 0");
  }
};

const std::string kGone = std::string("push_status = 'failed_refused', push_refused_status = 404, last_push_at = '") +
                          kRefusedAt + "'";
constexpr const char* kKept = "- E 1 failed_refused 404 L";

TEST_P(GoneRefusal, AtItsAddressThePullTakesTheCopyThatCameBack) {
  struct Case {
    const char* name;
    std::string state;
    const char* read_at;
    std::string expected;
  };
  const Case cases[] = {
      {"refused as gone, the copy read after the refusal", kGone, kReadAfter, "E2 - 0 - - P"},
      {"410 is gone too", "push_status = 'failed_refused', push_refused_status = 410, last_push_at = '" +
                              std::string(kRefusedAt) + "'",
       kReadAfter, "E2 - 0 - - P"},
      {"a copy read before the refusal may be the one deleted since", kGone, kReadBefore, kKept},
      {"a refusal of another kind holds its version", "push_status = 'failed_refused', push_refused_status = 403",
       kReadAfter, "- E 1 failed_refused 403 L"},
      {"an edit not refused stays unsent", "push_status = NULL", kReadAfter, "- E 1 - - L"},
      {"a push on its way holds", "push_status = 'pending', last_push_at = '" + std::string(kRefusedAt) + "'",
       kReadAfter, "- E 1 pending - L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, std::string("DELETE FROM ") + GetParam());
    stored(c.state);
    save("cal", "acc", "u", false, "E2", "P", c.read_at);
    EXPECT_EQ(row(), c.expected);
  }
}

// The user's edit after the refusal is a new version of theirs, held as every unsent edit; a refused delete is the
// user's delete, never brought back by the copy.
TEST_P(GoneRefusal, ANewerEditOrADeleteOfTheUsersHolds) {
  stored(kGone);
  storage::set_clock([] { return sys_days{2024y / 3 / 1} + 15s; });
  save("cal", "acc", "u", true, std::nullopt, "L2", std::nullopt);
  save("cal", "acc", "u", false, "E2", "P", kReadAfter);
  EXPECT_EQ(row(), "- E 1 - 404 L2");

  exec(pool, std::string("DELETE FROM ") + GetParam());
  stored(kGone + ", deleted = 1");
  save("cal", "acc", "u", false, "E2", "P", kReadAfter);
  EXPECT_EQ(q(std::string("SELECT deleted || dirty || ' ' || ical_data FROM ") + GetParam() + " WHERE uid = 'u'"),
            "11 L");
}

TEST_P(GoneRefusal, ElsewhereInTheAccountTheRowGivesWayToTheCopy) {
  struct Case {
    const char* name;
    std::string state;
    const char* read_at;
    const char* calendar;  // where the copy is pulled, and its account
    const char* account;
    const char* uid;
    bool gives_way;
  };
  const Case cases[] = {
      {"refused as gone, the copy read after the refusal", kGone, kReadAfter, "cal2", "acc", "u", true},
      {"a copy read before the refusal", kGone, kReadBefore, "cal2", "acc", "u", false},
      {"a refusal of another kind", "push_status = 'failed_refused', push_refused_status = 403", kReadAfter, "cal2",
       "acc", "u", false},
      {"an edit not refused", "push_status = NULL", kReadAfter, "cal2", "acc", "u", false},
      {"another item's copy", kGone, kReadAfter, "cal2", "acc", "v", false},
      {"another account's copy", kGone, kReadAfter, "gcal", "gacc", "u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, std::string("DELETE FROM ") + GetParam());
    stored(c.state);
    const std::string before = row();
    save(c.calendar, c.account, c.uid, false, "E2", "P", c.read_at);
    EXPECT_EQ(row(), c.gives_way ? "" : before);
    EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + GetParam() + " WHERE calendar_id = '" + c.calendar +
                "' AND uid = '" + c.uid + "' AND dirty = 0"),
              "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GoneRefusal, ::testing::Values("todos", "events"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace brimlet::test

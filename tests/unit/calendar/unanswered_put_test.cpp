// The text of an update whose answer never came, as the store keeps it: the earliest unanswered text stays until an
// answer settles the push; a push that landed while the series was written again leaves the newer edit based on the
// version it landed as, and nothing else of the series.
#include <gtest/gtest.h>

#include "caldav/unanswered_put.h"
#include "calendar_fixture.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace unanswered = caldav::unanswered_put;

class UnansweredPut : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    // A series of a master, an exception and a tombstone, all edited since the version "E0"; a to-do beside it.
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, deleted, last_known_etag, "
               "created_at, updated_at, recurrence_id) VALUES "
               "('m', 'cal', 'acc', 's', '2024-03-01', 1, 0, '\"E0\"', 't', 't', NULL), "
               "('x', 'cal', 'acc', 's', '2024-03-02', 1, 0, '\"E0\"', 't', 't', '2024-03-02'), "
               "('d', 'cal', 'acc', 's', '2024-03-03', 1, 1, '\"E0\"', 't', 't', '2024-03-03'), "
               "('o', 'cal', 'acc', 'other', '2024-03-01', 1, 0, '\"F0\"', 't', 't', NULL)");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, last_known_etag, created_at, updated_at) "
               "VALUES ('t', 'cal', 'acc', 'tu', 1, '\"T0\"', 'c', 'u'), ('t2', 'cal', 'acc', 'tu2', 1, NULL, 'c', 'u')");
  }
  std::string events() {
    return q("SELECT group_concat(id || '=' || COALESCE(unanswered_put, '-') || '/' || COALESCE(last_known_etag, '-'), "
             "' ') FROM (SELECT * FROM events ORDER BY id)");
  }
  const unanswered::Key series{unanswered::Rows::event_series, "cal", "s"};
};

TEST_F(UnansweredPut, TheEarliestUnansweredTextStaysUntilAnAnswerSettlesIt) {
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), std::nullopt);
  // A second push before any answer: the first may be what the server holds.
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v2")), std::optional<std::string>("v1"));
  EXPECT_EQ(events(), "d=v1/\"E0\" m=v1/\"E0\" o=-/\"F0\" x=v1/\"E0\"");
  // A create keeps nothing; a failure that may have reached the server keeps the text.
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v3", caldav::client::CreateStrict{})), std::nullopt);
  for (const int status : {0, 401, 412, 429, 500, 503}) run(unanswered::settle_after(pool, series, status));
  EXPECT_EQ(events(), "d=v1/\"E0\" m=v1/\"E0\" o=-/\"F0\" x=v1/\"E0\"");
  run(unanswered::settle_after(pool, series, 403));
  EXPECT_EQ(events(), "d=-/\"E0\" m=-/\"E0\" o=-/\"F0\" x=-/\"E0\"");
}

TEST_F(UnansweredPut, ALandedPushBasesOnlyTheRowsEditedMeanwhileOnItsVersion) {
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1", caldav::client::IfMatch{"\"E0\""})), std::nullopt);
  // The master took the answer's ETag; the exception was edited again during the request.
  exec(pool, "UPDATE events SET etag = '\"E1\"', dirty = 0, last_known_etag = NULL WHERE id = 'm'");
  run(unanswered::settle(pool, series, std::string("\"E1\"")));
  EXPECT_EQ(events(), "d=-/\"E0\" m=-/- o=-/\"F0\" x=-/\"E1\"");
  // Without an ETag in the answer the edit keeps the version it was made on.
  run(unanswered::settle(pool, series, std::nullopt));
  EXPECT_EQ(events(), "d=-/\"E0\" m=-/- o=-/\"F0\" x=-/\"E1\"");
}

TEST_F(UnansweredPut, AToDoKeepsItsOwnText) {
  const unanswered::Key todo{unanswered::Rows::todo, "t", {}};
  EXPECT_EQ(run(unanswered::before_put(pool, todo, "v1")), std::nullopt);
  EXPECT_EQ(run(unanswered::before_put(pool, todo, "v2")), std::optional<std::string>("v1"));
  run(unanswered::settle(pool, todo, std::string("\"T1\"")));
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(unanswered_put, '-') || '/' || COALESCE(last_known_etag, '-'), "
              "' ') FROM (SELECT * FROM todos ORDER BY id)"),
            "t=-/\"T1\" t2=-/-");
  EXPECT_EQ(events(), "d=-/\"E0\" m=-/\"E0\" o=-/\"F0\" x=-/\"E0\"");
}

}  // namespace
}  // namespace brimlet::test

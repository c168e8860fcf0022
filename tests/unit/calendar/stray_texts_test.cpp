// The texts an ended run sent without an answer, as a start keeps them: each as a stray of the collection its item
// lives in (a series' calendar, a to-do's calendar by its row, a card's address book by its row), for a while and no
// longer; a stray is known in the server's copy however the server folded and ordered its lines.
#include <gtest/gtest.h>

#include "caldav/stray_texts.h"
#include "caldav/unanswered_put.h"
#include "calendar_fixture.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace stray = caldav::stray_texts;
namespace unanswered = caldav::unanswered_put;
using Texts = std::vector<std::string>;

class StrayTexts : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
               "('home', 'acc', 'Home', '/dav/home/', 't', 't')");
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, created_at, updated_at) "
               "VALUES ('t', 'home', 'acc', 'tu', 1, 'c', 'u')");
    exec(pool, "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
               "('book', 'acc', 'Book', '/dav/book/', 't', 't')");
    exec(pool, "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, dirty, created_at, updated_at) "
               "VALUES ('c', 'book', 'acc', 'cu', 1, 't', 't')");
  }
  Texts of(stray::Collection collection, const std::string& id) {
    return run(stray::of_collection(pool, collection, id));
  }
};

TEST_F(StrayTexts, AStartKeepsTheEndedRunsTextsForTheCollectionOfEachItemForAWhile) {
  // Named, not braced in the calls: GCC 12 destroys a braced temporary argument of a coroutine twice.
  const unanswered::Key series{unanswered::Rows::event_series, "cal", "s"};
  const unanswered::Key todo{unanswered::Rows::todo, "t", {}};
  const unanswered::Key card{unanswered::Rows::contact, "c", {}};
  const unanswered::Key gone{unanswered::Rows::todo, "gone", {}};
  run(unanswered::before_put(pool, series, "series-v1"));
  run(unanswered::before_put(pool, series, "series-v2"));
  run(unanswered::before_put(pool, todo, "todo-v1"));
  run(unanswered::before_put(pool, card, "card-v1"));
  // A to-do whose row is gone by the start leaves nothing to guard.
  run(unanswered::before_put(pool, gone, "orphan"));

  auto kept = run(stray::keep_texts_of_ended_run(pool));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 4u);
  EXPECT_EQ(of(stray::Collection::calendar, "cal"), (Texts{"series-v1", "series-v2"}));
  EXPECT_EQ(of(stray::Collection::calendar, "home"), Texts{"todo-v1"});
  EXPECT_EQ(of(stray::Collection::address_book, "book"), Texts{"card-v1"});
  // A card's book is no calendar of the same id, nor the other way round.
  EXPECT_EQ(of(stray::Collection::calendar, "book"), Texts{});
  // The unanswered texts themselves stay, for the pushes of this run to settle.
  EXPECT_EQ(q("SELECT COUNT(*) FROM unanswered_texts"), "5");

  // Their time is up: no pull takes them for the run's own any more, and the next start clears them out.
  exec(pool, "UPDATE stray_texts SET until = '2020-01-01T00:00:00Z' WHERE text = 'series-v1'");
  EXPECT_EQ(of(stray::Collection::calendar, "cal"), Texts{"series-v2"});
  exec(pool, "DELETE FROM unanswered_texts");
  kept = run(stray::keep_texts_of_ended_run(pool));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 0u);
  EXPECT_EQ(q("SELECT group_concat(text, ' ') FROM (SELECT text FROM stray_texts ORDER BY seq)"),
            "series-v2 todo-v1 card-v1");
  const std::string until = q("SELECT until FROM stray_texts WHERE text = 'todo-v1'");
  EXPECT_GT(until, q("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+14 minutes')"));
  EXPECT_LE(until, q("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+15 minutes')"));
}

TEST(StrayText, IsKnownInACopyFoldedAndOrderedOtherwise) {
  const Texts strays{"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Planning the quarter\r\nEND:VEVENT\r\n"
                     "END:VCALENDAR\r\n"};
  EXPECT_TRUE(stray::is_stray(strays, "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Planning\r\n  the quarter\nUID:a\n"
                                      "END:VEVENT\nEND:VCALENDAR\n"));
  EXPECT_FALSE(stray::is_stray(strays, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Planning the year\r\n"
                                       "END:VEVENT\r\nEND:VCALENDAR\r\n"));
  EXPECT_FALSE(stray::is_stray({}, strays.front()));
}

}  // namespace
}  // namespace brimlet::test

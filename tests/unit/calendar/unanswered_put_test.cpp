// The texts of a resource's pushes whose answers never came, as the store keeps them: once per resource (a series'
// rows are not written for them), every one until an answer or a read settles it; a push that landed while the
// series was written again or deleted leaves the newer edit or delete based on the version it landed as (a delete
// sent under an older one would meet 412 over our own write); a newer copy that cannot be read
// holds the rows out of date, under the version their edit is based on.
#include <gtest/gtest.h>

#include "caldav/unanswered_put.h"
#include "caldav/verdict_rows.h"
#include "calendar_fixture.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace unanswered = caldav::unanswered_put;
using Texts = std::vector<std::string>;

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
    return q("SELECT group_concat(id || '=' || COALESCE(last_known_etag, '-'), ' ') FROM (SELECT * FROM events ORDER BY id)");
  }
  std::string kept() {
    return q("SELECT COALESCE(group_concat(rows_kind || ':' || first_key || '/' || second_key || '=' || text, ' '), '-') "
             "FROM (SELECT * FROM unanswered_texts ORDER BY seq)");
  }
  const unanswered::Key series{unanswered::Rows::event_series, "cal", "s"};
  // How a push of `key` ended, as every push path writes it.
  void ended(const unanswered::Key& key, const caldav::push_machine::Verdict& verdict,
             caldav::verdict_rows::ReadRows read = {}) {
    ASSERT_TRUE(run(caldav::verdict_rows::apply(pool, key, verdict, std::move(read), "now")));
  }
};

TEST_F(UnansweredPut, EveryUnansweredTextStaysOnceForTheResourceUntilAnAnswerSettlesIt) {
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), Texts{});
  // A second and third push before any answer: either earlier one may be what the server holds.
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v2")), Texts{"v1"});
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v3")), (Texts{"v1", "v2"}));
  EXPECT_EQ(kept(), "event_series:cal/s=v1 event_series:cal/s=v2 event_series:cal/s=v3");
  // The series' rows are not rewritten for it.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE unanswered_put IS NOT NULL OR updated_at <> 't'"), "0");
  // A failure that may have reached the server, or an answer without an ETag, keeps the texts.
  for (const int status : {0, 401, 408, 412, 425, 429, 500, 503}) ended(series, caldav::push_machine::after_failure(status));
  ended(series, caldav::push_machine::acknowledged(std::nullopt), {{{"m", "edited"}}, std::nullopt});
  // A delete sends no text: its refusal settles none.
  ended(series, caldav::push_machine::after_failure(403, false, true));
  EXPECT_EQ(q("SELECT COUNT(*) FROM unanswered_texts"), "3");
  EXPECT_EQ(run(unanswered::kept(pool, series)), (Texts{"v1", "v2", "v3"}));
  // A refusal tells only that the server did not take the text refused: one before it may be what it holds.
  ended(series, caldav::push_machine::after_failure(403));
  EXPECT_EQ(run(unanswered::kept(pool, series)), (Texts{"v1", "v2", "v3"}));
  EXPECT_EQ(events(), "d=\"E0\" m=\"E0\" o=\"F0\" x=\"E0\"");
}

// A success that named no version marks the text it answered, for this resource only, through later sends of it and
// of other texts, until an answer naming the version settles the texts.
TEST_F(UnansweredPut, ASuccessWithoutAVersionMarksItsTextUntilTheTextsAreSettled) {
  const unanswered::Key todo{unanswered::Rows::todo, "t", {}};
  const auto answered_before = [&](const unanswered::Key& key, const std::string& text) {
    return run(unanswered::answer_note(pool, key, text)).sent_answered;
  };
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), Texts{});
  EXPECT_EQ(run(unanswered::before_put(pool, todo, "v1")), Texts{});
  auto note = run(unanswered::answer_note(pool, series, "v1"));
  EXPECT_FALSE(note.sent_answered);
  ASSERT_TRUE(note.noted);
  run(note.noted());
  EXPECT_TRUE(answered_before(series, "v1"));
  EXPECT_FALSE(answered_before(todo, "v1")) << "another resource's text of the same bytes was never answered";
  EXPECT_EQ(run(unanswered::answered(pool, todo)), Texts{});
  // A newer text sent since, unanswered, and the answered one sent again to learn its version.
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v2")), Texts{"v1"});
  EXPECT_FALSE(answered_before(series, "v2"));
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), Texts{"v2"});
  EXPECT_TRUE(answered_before(series, "v1"));
  EXPECT_EQ(run(unanswered::answered(pool, series)), Texts{"v1"}) << "the newer text sent since was never answered";
  ended(series, caldav::push_machine::acknowledged("\"E1\""), {{{"m", "t"}}, {}});
  EXPECT_FALSE(answered_before(series, "v1"));
  EXPECT_EQ(run(unanswered::answered(pool, series)), Texts{});
  EXPECT_EQ(kept(), "todo:t/=v1");
}

TEST_F(UnansweredPut, ALandedPushBasesOnlyTheRowsEditedOrDeletedMeanwhileOnItsVersion) {
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), Texts{});
  // The master took the answer's ETag; the exception was edited again during the request, the tombstone's delete
  // waits to go over what the push wrote.
  ended(series, caldav::push_machine::acknowledged("\"E1\""), {{{"m", "t"}, {"x", "before"}, {"d", "before"}}, {}});
  EXPECT_EQ(events(), "d=\"E1\" m=- o=\"F0\" x=\"E1\"");
  EXPECT_EQ(kept(), "-");
}

TEST_F(UnansweredPut, AToDoKeepsItsOwnTexts) {
  const unanswered::Key todo{unanswered::Rows::todo, "t", {}};
  EXPECT_EQ(run(unanswered::before_put(pool, todo, "v1")), Texts{});
  EXPECT_EQ(run(unanswered::before_put(pool, series, "s1")), Texts{});
  EXPECT_EQ(run(unanswered::before_put(pool, todo, "v2")), Texts{"v1"});
  ended(todo, caldav::push_machine::acknowledged("\"T1\""), {{{"t", "edited since"}}, std::nullopt});
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(last_known_etag, '-'), ' ') FROM (SELECT * FROM todos ORDER BY id)"),
            "t=\"T1\" t2=-");
  EXPECT_EQ(kept(), "event_series:cal/s=s1");
}

TEST_F(UnansweredPut, ANewerCopyThatCannotBeReadHoldsTheRowsOutOfDateOnTheirBase) {
  EXPECT_EQ(run(unanswered::before_put(pool, series, "v1")), Texts{});
  exec(pool, "UPDATE events SET dirty = 0 WHERE id = 'x'");
  ASSERT_TRUE(run(unanswered::hold_out_of_date(pool, series)));
  EXPECT_EQ(q("SELECT group_concat(id || '=' || out_of_date || '/' || COALESCE(push_status, '-') || '/' || "
              "COALESCE(push_refused_status, '-') || '/' || COALESCE(last_known_etag, '-'), ' ') FROM "
              "(SELECT * FROM events ORDER BY id)"),
            "d=1/failed_refused/412/\"E0\" m=1/failed_refused/412/\"E0\" o=0/-/-/\"F0\" x=1/-/-/\"E0\"");
  EXPECT_EQ(kept(), "-");
}

}  // namespace
}  // namespace brimlet::test

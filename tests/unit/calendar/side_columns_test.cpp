// Google calendars' and events' side columns: removal of calendars the server stopped listing without losing
// unsent edits, the Meet request state across user asks, push answers and pulls that race with edits, and the
// move of a created event onto the server's id.
#include <gtest/gtest.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/side_columns.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

// Every test here starts from one Google event, 'e', with ETag E0, last known ETag K0 and
// updated_at 'u0'. The clock is fixed at 2024-05-01, so a write that stamps the row shows up as
// 2024-05-01T00:00:00+00:00, while one that leaves the stamp alone still shows 'u0'. The push
// guards compare against that same 'u0'.
class SideColumns : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    storage::set_clock([] { return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}; });
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, etag, last_known_etag, created_at, updated_at) "
               "VALUES ('e', 'gcal', 'gacc', 'u', '2024-05-02T10:00:00Z', 'E0', 'K0', 'c', 'u0')");
  }
  // The clock is set outside the fixture object, so it has to be handed back here; otherwise later
  // tests in the same process would keep running on the fixed day.
  void TearDown() override { storage::set_clock({}); }

  // Folds the three Meet columns into one string with '-' for NULL, so "-|enable|R" means no JSON,
  // an unsent ask and request id R. Without COALESCE a single NULL column would turn the whole
  // concatenation into NULL.
  std::string conference() {
    return q("SELECT COALESCE(conference_json, '-') || '|' || COALESCE(conference_action, '-') || '|' || "
             "COALESCE(conference_request_id, '-') FROM events WHERE id = 'e'");
  }
  // The first three arguments are pasted in as SQL text: pass "'enable'" with its inner quotes for
  // a string, or a bare NULL. updated_at is left alone, so a push begun at 'u0' still matches the
  // row afterwards.
  void set_conference(const std::string& json, const std::string& action, const std::string& request, int dirty) {
    exec(pool, "UPDATE events SET conference_json = " + json + ", conference_action = " + action +
                   ", conference_request_id = " + request + ", dirty = " + std::to_string(dirty) + " WHERE id = 'e'");
  }
};

TEST_F(SideColumns, CalendarsMissingFromTheListingGoUnlessTheyHoldUnsentRows) {
  exec(pool,
       "INSERT INTO calendars (id, account_id, name, url, calendar_type, created_at, updated_at) VALUES "
       "('g1', 'gacc', 'One', 'cal-A', 'event', 'c', 'u'), ('g2', 'gacc', 'Two', 'keep', 'event', 'c', 'u'), "
       "('g3', 'gacc', 'Busy', 'busy', 'event', 'c', 'u'), ('g4', 'gacc', 'List', 'tasks', 'todo', 'c', 'u'), "
       "('o1', 'acc', 'Other', 'other', 'event', 'c', 'u')");
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, created_at, updated_at) VALUES "
             "('d1', 'g3', 'gacc', 'x', 'x', 1, 'c', 'u'), ('d2', 'g3', 'gacc', 'y', 'x', 1, 'c', 'u')");
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, created_at, updated_at) VALUES "
             "('t1', 'g3', 'gacc', 'z', 1, 'c', 'u')");

  // An empty listing deletes nothing at all.
  auto none = run(storage::delete_calendars_absent_from_server(pool, "gacc", "event", {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Five calendars inserted above plus 'cal' and 'gcal', which the base fixture provides.
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars"), "7");

  // "cal-A" is not "cal-a"; the busy calendar stays; the todo list and the other account are never looked at.
  auto gone = run(storage::delete_calendars_absent_from_server(pool, "gacc", "event", {"cal-a", "keep"}));
  ASSERT_TRUE(gone) << gone.error();
  // The answer names the deleted calendars by their url, not by row id: g1 was removed and "cal-A"
  // is reported.
  EXPECT_EQ(*gone, std::vector<std::string>{"cal-A"});
  EXPECT_EQ(q("SELECT group_concat(id, ' ') FROM (SELECT id FROM calendars ORDER BY id)"), "cal g2 g3 g4 gcal o1");

  // Once the re-push cleared the unsent rows, the next pass deletes it.
  exec(pool, "UPDATE events SET dirty = 0; UPDATE todos SET dirty = 0");
  // Only "keep" is listed, as far as g3 is concerned the same situation as before; the cleared
  // dirty flags alone make the difference.
  auto later = run(storage::delete_calendars_absent_from_server(pool, "gacc", "event", {"keep"}));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::vector<std::string>{"busy"});
  // The calendar's events go with it, so no row is left pointing at a deleted calendar.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = 'g3'"), "0");
}

TEST_F(SideColumns, MeetAsksKeepTheirFirstRequestIdAndMakeTheRowDirty) {
  ASSERT_TRUE(run(storage::set_event_meet(pool, "e", true)));
  const std::string first = q("SELECT conference_request_id FROM events WHERE id = 'e'");
  EXPECT_EQ(first.size(), 36u);
  // A version 4 UUID has 36 characters, and its version digit sits at index 14: eight digits, a
  // dash, four digits, a dash.
  EXPECT_EQ(first[14], '4');
  // An ask counts as a local edit: dirty is set, the ETag is cleared and updated_at is stamped.
  // last_known_etag keeps K0, so the last version seen on the server is not forgotten.
  EXPECT_EQ(q("SELECT dirty || '|' || COALESCE(etag, '-') || '|' || last_known_etag || '|' || updated_at FROM events"),
            "1|-|K0|2024-05-01T00:00:00+00:00");
  // Asking again while the first ask stands must not mint a new id, since Google tells a repeated
  // conference request from a new one by its request id.
  ASSERT_TRUE(run(storage::set_event_meet(pool, "e", true)));
  EXPECT_EQ(q("SELECT conference_request_id FROM events WHERE id = 'e'"), first);
  // Turning Meet off replaces the ask with 'disable' and drops the id, so the next enable is a new
  // request and gets a different one.
  ASSERT_TRUE(run(storage::set_event_meet(pool, "e", false)));
  EXPECT_EQ(conference(), "-|disable|-");
  ASSERT_TRUE(run(storage::set_event_meet(pool, "e", true)));
  const std::string second = q("SELECT conference_request_id FROM events WHERE id = 'e'");
  EXPECT_EQ(second.size(), 36u);
  EXPECT_NE(second, first);
}

TEST_F(SideColumns, PushAnswersAndPullsLoseToNewerIntent) {
  const std::string pending = R"({"createRequest":{"status":{"statusCode":"pending"}}})";
  const std::string success = R"({"createRequest":{"status":{"statusCode":"success"}}})";
  struct Ack {
    std::optional<std::string> answer;
    std::string expected;
  };
  // Only a pending status keeps the request alive: the action turns from enable to poll and R
  // stays. Success, failure, JSON without a createRequest, unreadable text and no answer at all
  // end it, clearing both action and id while storing the answer as it came.
  const Ack acks[] = {
      {pending, pending + "|poll|R"},
      {success, success + "|-|-"},
      {std::string(R"({"createRequest":{"status":{"statusCode":"failure"}}})"),
       R"({"createRequest":{"status":{"statusCode":"failure"}}})" "|-|-"},
      {std::string(R"({"entryPoints":[]})"), R"({"entryPoints":[]})" "|-|-"},
      {std::string("not json"), "not json|-|-"},
      {std::nullopt, "-|-|-"},
  };
  // Stands for the event as the push read it; its updated_at is what tells whether the row was
  // edited in the meantime.
  calendar::models::Event pushed;
  pushed.id = "e";
  pushed.updated_at = "u0";
  for (const auto& a : acks) {
    SCOPED_TRACE(a.expected);
    // Each case starts again from an unsent enable, because the previous answer has already
    // changed the action and the id.
    set_conference("NULL", "'enable'", "'R'", 1);
    ASSERT_TRUE(run(storage::acknowledge_conference(pool, pushed, a.answer, std::string("enable"), std::string("R"))));
    EXPECT_EQ(conference(), a.expected);
  }
  // The row was edited, or the user changed the intent, while the push ran: nothing is written.
  set_conference("NULL", "'enable'", "'R'", 1);
  exec(pool, "UPDATE events SET updated_at = 'u1'");
  ASSERT_TRUE(run(storage::acknowledge_conference(pool, pushed, success, std::string("enable"), std::string("R"))));
  EXPECT_EQ(conference(), "-|enable|R");
  // Now the timestamps agree, but the push carried no action or id while the row holds enable and
  // R. This shows the intent is compared on its own, not just the edit time.
  pushed.updated_at = "u1";
  ASSERT_TRUE(run(storage::acknowledge_conference(pool, pushed, success, std::nullopt, std::nullopt)));
  EXPECT_EQ(conference(), "-|enable|R");

  struct Pull {
    const char *json, *action, *request;
    int dirty;
    std::optional<std::string> pulled;
    std::string expected;
  };
  // A pull may write only when the row is clean and no ask is unsent: the enable row with dirty 0
  // and the dirty row without an action both keep 'old'. A polling row takes the pulled JSON,
  // keeps polling while it says pending and otherwise drops the action, though R stays. A row with
  // no action stores a pending conference without starting to poll.
  const Pull pulls[] = {
      {"'old'", "'enable'", "'R'", 0, success, "old|enable|R"},
      {"'old'", "NULL", "NULL", 1, success, "old|-|-"},
      {"'old'", "'poll'", "'R'", 0, pending, pending + "|poll|R"},
      {"'old'", "'poll'", "'R'", 0, success, success + "|-|R"},
      {"'old'", "'poll'", "'R'", 0, std::string(R"({"entryPoints":[]})"), R"({"entryPoints":[]})" "|-|R"},
      {"'old'", "'poll'", "'R'", 0, std::nullopt, "-|-|R"},
      {"'old'", "NULL", "NULL", 0, pending, pending + "|-|-"},
  };
  for (const auto& p : pulls) {
    SCOPED_TRACE(p.expected);
    set_conference(p.json, p.action, p.request, p.dirty);
    ASSERT_TRUE(run(storage::conference_on_pull(pool, "e", p.pulled)));
    EXPECT_EQ(conference(), p.expected);
  }
}

TEST_F(SideColumns, RemapMovesTheSeriesOfItsCalendarOntoTheServerId) {
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('gcal2', 'gacc', 'Second', 'second', 'c', 'u')");
  // 'x' is an exception of the same series in the same calendar; 'y' shares the UID but lives in
  // another calendar.
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, created_at, updated_at) VALUES "
             "('x', 'gcal', 'gacc', 'u', '2024-05-09T10:00:00Z', 'x', 'c', 'u'), "
             "('y', 'gcal2', 'gacc', 'u', NULL, 'x', 'c', 'u')");
  ASSERT_TRUE(run(storage::remap_inserted_event(pool, "e", "srv1", std::string("E1"), "u0", std::string("me@g.com"),
                                                std::string("Me"))));
  // The local row ids stay and only uid moves. The exception follows its master, since a series is
  // held together by its UID, and the other calendar's 'u' is untouched.
  EXPECT_EQ(q("SELECT group_concat(id || '=' || uid, ' ') FROM (SELECT * FROM events ORDER BY id)"), "e=srv1 x=srv1 y=u");
  // The row still had updated_at 'u0', so the push's ETag is taken; the organizer was empty, so it
  // is filled in.
  EXPECT_EQ(q("SELECT url || '|' || etag || '|' || organizer || '|' || organizer_cn || '|' || updated_at FROM events WHERE "
              "id = 'e'"),
            "srv1|E1|me@g.com|Me|2024-05-01T00:00:00+00:00");

  // Edited since the push began: the old ETag stays, the id still moves; a known organizer stays.
  exec(pool, "UPDATE events SET organizer = 'boss@g.com', organizer_cn = 'Boss' WHERE id = 'e'");
  // The first remap stamped updated_at, so the same 'u0' is now out of date and stands for an edit
  // made during the push.
  ASSERT_TRUE(run(storage::remap_inserted_event(pool, "e", "srv2", std::string("E2"), "u0", std::string("me@g.com"),
                                                std::string("Me"))));
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || etag || '|' || organizer || '|' || organizer_cn FROM events WHERE id = 'e'"),
            "srv2|srv2|E1|boss@g.com|Boss");
  EXPECT_EQ(q("SELECT uid FROM events WHERE id = 'x'"), "srv2");

  // A row that has gone by the time the push answers is no error, and nothing is inserted in its
  // place.
  ASSERT_TRUE(run(storage::remap_inserted_event(pool, "nope", "srv3", std::nullopt, "u0", std::nullopt, std::nullopt)));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'srv3'"), "0");
}

TEST_F(SideColumns, PlainReadersAndWriters) {
  ASSERT_TRUE(run(storage::set_calendar_google_meta(pool, "gcal", "reader", true)));
  ASSERT_TRUE(run(storage::update_calendar_sync_token(pool, "gcal", std::string("tok"))));
  EXPECT_EQ(q("SELECT access_level || '|' || is_default || '|' || sync_token || '|' || updated_at FROM calendars WHERE "
              "id = 'gcal'"),
            "reader|1|tok|2024-05-01T00:00:00+00:00");
  ASSERT_TRUE(run(storage::update_calendar_sync_token(pool, "gcal", std::nullopt)));
  EXPECT_EQ(q("SELECT sync_token IS NULL FROM calendars WHERE id = 'gcal'"), "1");

  // The alarm and end-zone columns change alone.
  auto missing = run(storage::get_event_alarms_json(pool, "nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto unset = run(storage::get_event_alarms_json(pool, "e"));
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  ASSERT_TRUE(run(storage::set_event_alarms_json(pool, "e", std::string("[-600]"))));
  ASSERT_TRUE(run(storage::set_event_end_timezone(pool, "e", std::string("Asia/Seoul"))));
  auto alarms = run(storage::get_event_alarms_json(pool, "e"));
  ASSERT_TRUE(alarms && *alarms);
  EXPECT_EQ(**alarms, "[-600]");
  // Unlike a Meet ask, these writes leave updated_at, dirty and the ETag alone, so they do not
  // mark the row as a local edit.
  EXPECT_EQ(q("SELECT event_end_timezone || '|' || updated_at || '|' || dirty || '|' || etag FROM events WHERE id = 'e'"),
            "Asia/Seoul|u0|0|E0");

  // The series frame is the master's; exceptions never answer for it.
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, all_day, created_at, updated_at) "
             "VALUES ('xs', 'gcal', 'gacc', 'lone', '2024-05-03', '2024-05-03', 1, 'c', 'u')");
  // The only row of 'lone' has a recurrence_id, so there is no master to take a frame from, even
  // though the exception has a start of its own.
  auto none = run(storage::gmail_series_frame(pool, "gcal", "lone"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  exec(pool, "UPDATE events SET event_timezone = 'Europe/Berlin' WHERE id = 'e'");
  auto frame = run(storage::gmail_series_frame(pool, "gcal", "u"));
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, (storage::SeriesFrame{std::string("Europe/Berlin"), "2024-05-02T10:00:00Z", false}));

  // Deleting by UID takes exceptions too, even without a master; only 'e' remains.
  ASSERT_TRUE(run(storage::delete_events_by_uid(pool, "gcal", "lone")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "1");

  EXPECT_EQ(storage::attendees_to_json_from_event_attendees({}), "[]");
  calendar::models::EventAttendee guest;
  guest.email = "b@example.org";
  guest.partstat = "ACCEPTED";
  guest.comment = "ok";
  // Unset fields are written as null, except comment, whose key is left out altogether for the
  // second guest.
  EXPECT_EQ(storage::attendees_to_json_from_event_attendees({guest, {.email = "c@example.org"}}),
            R"([{"email":"b@example.org","cn":null,"role":null,"partstat":"ACCEPTED","cutype":null,"rsvp":null,)"
            R"("comment":"ok"},{"email":"c@example.org","cn":null,"role":null,"partstat":null,"cutype":null,"rsvp":null}])");
}

}  // namespace
}  // namespace brimlet::test

// The re-push's rules that need no server: the status the failure event reports, what a push's outcome hands to the
// next writer of the same resource, and the attempt that only a request without any answer gives back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../calendar/calendar_fixture.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/repush.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace sync = calendar::sync;
namespace pq = caldav::push_queue;

// The page hears the status the server answered: 412, a refusal for good's, else 0; whatever the text quotes.
TEST(SyncFailedEvent, CarriesTheAnswersStatusNotTheText) {
  auto app = platform::AppHandle::create();
  std::vector<nlohmann::json> heard;
  app.listen("db:calendar_sync_failed", [&](const nlohmann::json& p) { heard.push_back(p); });
  const struct {
    int status;
    const char* text;
    int reported;
  } cases[] = {
      {412, "error.network.request_failed: PUT 412 Precondition Failed (etag mismatch, If-Match=\"e\")", 412},
      {403, "error.network.request_failed: DELETE HTTP 403 Forbidden", 403},
      {500, "error.network.request_failed: PUT HTTP 500 Internal Server Error url=u body=412 Precondition Failed", 0},
      {404, "error.network.request_failed: PUT HTTP 404 Nicht Gefunden url=u body=HTTP 503", 404},
      {0, "error.network.request_failed: HTTP 403 Forbidden said the proxy", 0},
      {429, "error.network.request_failed: PUT HTTP 429 Too Many Requests", 0},
  };
  for (const auto& c : cases) {
    heard.clear();
    sync::emit_calendar_sync_failed(app, "r", "event", "update", caldav::errors::DavFailure{c.status, c.text});
    ASSERT_EQ(heard.size(), 1u) << c.text;
    EXPECT_EQ(heard[0].dump(), nlohmann::json({{"resource_id", "r"}, {"kind", "event"}, {"op", "update"},
                                               {"status", c.reported}, {"message", c.text}})
                                   .dump())
        << c.text;
  }
}

TEST(PushOutcomeHandOn, TellsTheNextWriterWhatHappened) {
  auto pushed = sync::PushOutcome{sync::PushOutcome::Pushed{"\"e2\""}}.as_prev();
  ASSERT_TRUE(std::holds_alternative<pq::Pushed>(pushed));
  EXPECT_EQ(std::get<pq::Pushed>(pushed).etag, "\"e2\"");
  auto bare = sync::PushOutcome{sync::PushOutcome::Pushed{std::nullopt}}.as_prev();
  EXPECT_EQ(std::get<pq::Pushed>(bare).etag, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<pq::Conflict>(sync::PushOutcome{sync::PushOutcome::Failed{"t", "r", true}}.as_prev()));
  EXPECT_TRUE(std::holds_alternative<pq::Failed>(sync::PushOutcome{sync::PushOutcome::Failed{"t", "r", false}}.as_prev()));
  EXPECT_TRUE(std::holds_alternative<pq::Skipped>(sync::PushOutcome{sync::PushOutcome::Skipped{}}.as_prev()));
}

class RepushBookkeeping : public CalendarStoreTest {};

TEST_F(RepushBookkeeping, OnlyARequestWithoutAnAnswerGivesTheCountedAttemptBack) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, push_attempts, created_at, "
             "updated_at, recurrence_id) VALUES ('m', 'cal', 'acc', 'u', '2024-03-01', 1, 3, 't', 't', NULL), "
             "('x', 'cal', 'acc', 'u', '2024-03-02', 1, 0, 't', 't', '2024-03-02')");
  struct Case {
    int status;
    const char* error;
    bool counted;
    const char* attempts;  // of the two rows, after the bookkeeping
  };
  const Case cases[] = {
      {0, "error.network.request_failed: connection refused", true, "2,0"},
      {0, "error.network.request_failed: connection refused", false, "2,0"},
      {403, "error.network.request_failed: PUT HTTP 403 Forbidden", true, "2,0"},
      // A server that answers 500 did answer: the attempt stays counted, so it can reach quarantine.
      {500, "error.network.request_failed: PUT HTTP 500 Internal Server Error", true, "2,0"},
      {0, "error.network.dav_timeout: PUT (120s)", true, "1,0"},
      // No answer came, whatever numbers the text holds.
      {0, "error.network.request_failed: Failed to connect to 127.0.0.1 port 15671 after 0 ms: HTTP 500", true, "0,0"},
  };
  for (const auto& c : cases) {
    auto done = run(sync::mark_events_push_failure(pool, "cal", "u", caldav::errors::DavFailure{c.status, c.error},
                                                   c.counted));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(q("SELECT group_concat(push_attempts, ',') FROM (SELECT push_attempts FROM events ORDER BY id)"),
              c.attempts)
        << c.error << " counted=" << c.counted;
    EXPECT_EQ(q("SELECT group_concat(DISTINCT push_status) FROM events"), "failed_transient");
  }
}

// The copy a 412 meets is read as the pull reads it: one that the pull would leave unread, though some of it reads (a
// series whose exception's RECURRENCE-ID does not parse, a to-do whose DUE does not), is no copy to give way to.
TEST(CopyAfter412, IsReadableOnlyWhenThePullReadsItWholeAndItHoldsTheUid) {
  const auto calendar = [](const std::string& components) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n" + components + "END:VCALENDAR\r\n";
  };
  const auto event = [](const std::string& uid, const std::string& extra) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\n"
           "DTEND:20270105T100000Z\r\nSUMMARY:S\r\n" + extra + "END:VEVENT\r\n";
  };
  const auto todo = [](const std::string& uid, const std::string& due) {
    return "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nDUE:" + due + "\r\nSUMMARY:T\r\nEND:VTODO\r\n";
  };
  const std::string series = event("u", "RRULE:FREQ=WEEKLY;COUNT=3\r\n");
  const struct {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"an event", calendar(event("u", "")), true},
      {"a series with a readable exception", calendar(series + event("u", "RECURRENCE-ID:20270112T090000Z\r\n")), true},
      {"a series whose exception's RECURRENCE-ID is cut", calendar(series + event("u", "RECURRENCE-ID:2027090\r\n")), false},
      {"another item's event", calendar(event("v", "")), false},
      {"a resource whose other event does not read", calendar(event("u", "") + event("v", "RECURRENCE-ID:2027090\r\n")), false},
      {"a to-do", calendar(todo("u", "20270105T090000Z")), true},
      {"a to-do whose DUE is cut", calendar(todo("u", "2027090")), false},
      {"a to-do without its calendar", todo("u", "20270105T090000Z"), true},
      {"a text that is no calendar", "u", false},
  };
  const auto readable = sync::readable_copy("u");
  for (const auto& c : cases) EXPECT_EQ(readable(c.text), c.readable) << c.what;
}

}  // namespace
}  // namespace brimlet::test

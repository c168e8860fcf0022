// Whole Google Calendar passes over the program's HTTP client against the fake's calendar routes: the calendar
// list and first listings, quiet incremental passes, server edits and cancellations, an expired sync token, rate
// limits, a broken page, a server that drops the connection part-way through a listing, and event and task writes
// answered with something else than what was written.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "account/credential.h"
#include "calendar/google_sync/event_pull.h"
#include "config/rfc3339.h"
#include "gmail/calendar/client.h"
#include "gmail/tasks/client.h"
#include "calendar/google_sync/move.h"
#include "calendar/google_sync/meet_checks.h"
#include "calendar/google_sync/pass.h"
#include "calendar/google_sync/push.h"
#include "calendar/storage/events.h"
#include "calendar/storage/todos.h"
#include "calendar/google_tasks_sync/pass.h"
#include "calendar/requests.h"
#include "commands/calendar/event_commands.h"
#include "commands/calendar/series_commands.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/google_fake_store.h"
#include "support/zone_for_scope.h"
#include "unit/mail/mail_fixture.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::calendar::google_sync {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeMatch;
using brimlet::testing::FakeZeph;
using Json = nlohmann::json;

constexpr const char* kEmail = "g@example.org";  // the fixture's Gmail account "gacc"
constexpr const char* kWorkEvents = "/google/calendar/v3/calendars/work%40group.example/events";
constexpr const char* kPrimaryEvents = "/google/calendar/v3/calendars/g%40example.org/events";

class GoogleCalendarFake : public brimlet::testing::GoogleFakeStoreTest {
 protected:
  static void SetUpTestSuite() { start_suite_fake("gcal-machine", {{"BRIMLET_GOOGLE_CALENDAR_URL", "/google/calendar/v3"}, {"BRIMLET_GOOGLE_TASKS_URL", "/google/tasks/v1"}}); }

  void SetUp() override {
    MailStoreTest::SetUp();
    // The commands start their Google push in the background of the process's runtime; no push is installed
    // here, so each pass of a test is the only one that writes to Google.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    fake().reset();
    forget_memories_for_tests();
    ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
  }

  static Json calendars() {
    return Json::array(
        {{{"id", kEmail}, {"summary", kEmail}, {"accessRole", "owner"}, {"primary", true}, {"timeZone", "Asia/Seoul"},
          {"backgroundColor", "#112233"},
          {"conferenceProperties", {{"allowedConferenceSolutionTypes", {"eventHangout", "hangoutsMeet"}}}}},
         {{"id", "work@group.example"}, {"summary", "Work"}, {"accessRole", "reader"}}});
  }

  // A zoned single event, a weekly series with one moved occurrence, an all-day event with reminders, and one
  // event in the second calendar.
  void seed() {
    const Json primary = Json::array(
        {{{"id", "single1"}, {"status", "confirmed"}, {"summary", "Lunch"},
          {"start", {{"dateTime", "2026-01-10T12:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
          {"end", {{"dateTime", "2026-01-09T22:00:00-05:00"}, {"timeZone", "America/New_York"}}},
          {"reminders", {{"useDefault", false}, {"overrides", {{{"minutes", 10}, {"method", "popup"}}}}}}},
         {{"id", "series1"}, {"status", "confirmed"}, {"summary", "Standup"}, {"recurrence", {"RRULE:FREQ=WEEKLY"}},
          {"start", {{"dateTime", "2026-01-05T09:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
          {"end", {{"dateTime", "2026-01-05T09:15:00+09:00"}, {"timeZone", "Asia/Seoul"}}}},
         {{"id", "series1_20260112T000000Z"}, {"status", "confirmed"}, {"summary", "Standup (moved)"},
          {"recurringEventId", "series1"},
          {"originalStartTime", {{"dateTime", "2026-01-12T00:00:00Z"}}},
          {"start", {{"dateTime", "2026-01-12T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
          {"end", {{"dateTime", "2026-01-12T10:15:00+09:00"}, {"timeZone", "Asia/Seoul"}}}},
         {{"id", "allday1"}, {"status", "confirmed"}, {"summary", "Holiday"}, {"colorId", "11"},
          {"start", {{"date", "2026-01-20"}}}, {"end", {{"date", "2026-01-21"}}}}});
    const Json work = Json::array({{{"id", "w1"}, {"status", "confirmed"}, {"summary", "Review"},
                                    {"start", {{"dateTime", "2026-01-07T15:00:00Z"}}},
                                    {"end", {{"dateTime", "2026-01-07T16:00:00Z"}}}}});
    fake().control("POST", "/__fake/gcal/seed",
                   {{"email", kEmail}, {"calendars", calendars()}, {"events", {{kEmail, primary}, {"work@group.example", work}}}});
  }

  std::expected<PassCounts, std::string> pass() {
    return rt::testing::run_on(runtime.executor(), sync_all("gacc", std::nullopt, pool, cancel));
  }
  std::expected<google_tasks_sync::TasksCounts, std::string> tasks_pass() {
    return rt::testing::run_on(runtime.executor(), google_tasks_sync::sync_all("gacc", std::nullopt, pool, cancel));
  }
  std::string calendar_row(const std::string& url) {
    return q("SELECT id FROM calendars WHERE account_id = 'gacc' AND url = '" + url + "'");
  }
  std::vector<brimlet::testing::FakeRequest> event_reads(const std::string& path) {
    auto all = fake().journal_for(path);
    std::vector<brimlet::testing::FakeRequest> gets;
    for (auto& r : all) {
      if (r.method == "GET") gets.push_back(std::move(r));
    }
    return gets;
  }

  // The user's new event in the primary calendar, saved through the event command: dirty, under the command's own
  // uid, with no Google id yet. Its row id.
  std::string created_by_user(const Json& more = Json::object()) {
    Json fields = {{"calendar_id", calendar_row(kEmail)}, {"summary", "Planning"}, {"dtstart", "2026-02-03T10:00:00"},
                   {"dtend", "2026-02-03T11:00:00"},      {"all_day", false},      {"event_timezone", "Asia/Seoul"},
                   {"attendees", Json::array()}};
    fields.update(more);
    auto request = fields.get<calendar::requests::CreateEventRequest>();
    if (auto refused = commands::calendar::take_event_times(request)) {
      ADD_FAILURE() << refused->message;
      return "";
    }
    auto made = rt::testing::run_on(runtime.executor(),
                                    commands::calendar::create_event(pool, std::nullopt, "gacc", std::move(request)));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : "";
  }
  // The Google id a new event's insert goes under: the uid its save gave it, without hyphens and in lower case
  // (as kLocalUid gives kDerivedId).
  std::string derived_id(const std::string& row) {
    std::string id;
    for (const char c : q("SELECT uid FROM events WHERE id = '" + row + "'"))
      if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }
  // A row holding a Meet choice as given (one the commands would refuse, or make under a request id of their own):
  // the push's own reading of such a row. Dirty, with the local uid and no Google id yet.
  void local_event(const std::string& id, const std::string& uid, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    brimlet::test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, summary, dtstart, dtend, "
                              "event_timezone, status, dirty, created_at, updated_at" + extra_columns +
                              ") VALUES ('" + id + "', '" + calendar_row(kEmail) + "', 'gacc', '" + uid +
                              "', 'Planning', '2026-02-03T10:00:00', '2026-02-03T11:00:00', 'Asia/Seoul', "
                              "'CONFIRMED', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'" + extra_values + ")");
  }
  // The user's new title for a row `local_event` made, saved by the editor through the event command.
  void retitle(const std::string& id, const std::string& summary) {
    const Json edit = {{"event_id", id},         {"summary", summary},           {"dtstart", "2026-02-03T10:00:00"},
                       {"dtend", "2026-02-03T11:00:00"}, {"all_day", false}, {"event_timezone", "Asia/Seoul"},
                       {"attendees", Json::array()}};
    auto request = edit.get<calendar::requests::UpdateEventRequest>();
    auto saved = rt::testing::run_on(runtime.executor(),
                                     commands::calendar::update_event(pool, std::nullopt, "gacc", std::move(request)));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // The user's deletion of an event through the event command.
  void delete_by_user(const std::string& id) {
    auto gone =
        rt::testing::run_on(runtime.executor(), commands::calendar::delete_event(pool, std::nullopt, "gacc", id));
    ASSERT_TRUE(gone) << gone.error().message;
  }
  Json fake_event(const std::string& calendar, const std::string& id) {
    const Json state = fake().control("GET", "/__fake/gcal/state?email=" + std::string(kEmail));
    const auto& events = state.at("events").at(calendar);
    return events.contains(id) ? events.at(id) : Json();
  }
  std::vector<brimlet::testing::FakeRequest> writes() {
    std::vector<brimlet::testing::FakeRequest> out;
    for (auto& r : fake().journal()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }

  rt::Runtime runtime{2};
  rt::CancellationToken cancel;
};

TEST_F(GoogleCalendarFake, FirstPassMirrorsCalendarsAndEventsAndTheNextOneIsQuiet) {
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    brimlet::testing::ZoneForScope local(zone);
    brimlet::test::exec(pool, "DELETE FROM events; DELETE FROM calendars");
    fake().reset();
    ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
    seed();
    auto first = pass();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->calendars, 2u);
    EXPECT_EQ(first->events, 5u);

    EXPECT_EQ(q("SELECT name || '|' || access_level || '|' || is_default || '|' || supports_google_meet || '|' || "
                "is_sync || '|' || color || '|' || timezone FROM calendars WHERE url = 'g@example.org'"),
              "G|owner|1|1|1|#112233|Asia/Seoul");
    EXPECT_EQ(q("SELECT name || '|' || access_level || '|' || is_default || '|' || is_sync FROM calendars WHERE url = "
                "'work@group.example'"),
              "Work|read-only|0|1");
    EXPECT_EQ(q("SELECT dtstart || '|' || dtend || '|' || event_timezone || '|' || event_end_timezone || '|' || "
                "alarms_json FROM events WHERE uid = 'single1'"),
              "2026-01-10T12:00:00|2026-01-10T12:00:00|Asia/Seoul|America/New_York|[{\"seconds\":-600,\"method\":"
              "\"popup\"}]");
    // The moved occurrence, listed by its UTC start, is keyed in its master's frame (Seoul wall time).
    EXPECT_EQ(q("SELECT recurrence_id || '|' || dtstart || '|' || url FROM events WHERE uid = 'series1' AND "
                "recurrence_id IS NOT NULL"),
              "2026-01-12T09:00:00|2026-01-12T10:00:00|series1_20260112T000000Z");
    EXPECT_EQ(q("SELECT dtstart || '|' || dtend || '|' || all_day || '|' || color || '|' || "
                "COALESCE(alarms_json, 'null') FROM events WHERE uid = 'allday1'"),
              "2026-01-20|2026-01-21|1|#DC2127|null");
    EXPECT_EQ(q("SELECT dtstart FROM events WHERE uid = 'w1'"), "2026-01-07T15:00:00Z");
    EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE sync_token LIKE 'st-%'"), "2");
    const auto first_list = event_reads(kPrimaryEvents);
    ASSERT_EQ(first_list.size(), 1u);
    EXPECT_NE(first_list[0].query.find("timeMin="), std::string::npos);
    EXPECT_EQ(first_list[0].query.find("syncToken"), std::string::npos);

    fake().clear_journal();
    const std::string stamps = q("SELECT group_concat(id || updated_at) FROM events ORDER BY id");
    auto second = pass();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->events, 0u);
    const auto journal = fake().journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].path, "/google/calendar/v3/users/me/calendarList");
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_NE(journal[i].query.find("syncToken=st-"), std::string::npos) << journal[i].query;
      EXPECT_EQ(journal[i].query.find("timeMin"), std::string::npos) << journal[i].query;
    }
    EXPECT_EQ(q("SELECT group_concat(id || updated_at) FROM events ORDER BY id"), stamps);
  }
}

TEST_F(GoogleCalendarFake, ServerEditsAndCancellationsArriveIncrementally) {
  seed();
  ASSERT_TRUE(pass());
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kEmail}, {"event", {{"id", "single1"}, {"summary", "Dinner"}}}});
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kEmail}, {"event", {{"id", "allday1"}, {"status", "cancelled"}}}});
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail},
                  {"calendar", kEmail},
                  {"event",
                   {{"id", "series1_20260119T000000Z"},
                    {"status", "cancelled"},
                    {"recurringEventId", "series1"},
                    {"originalStartTime", {{"dateTime", "2026-01-19T09:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}}});
  // A cancelled occurrence of a series this account never stored makes no ghost row.
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail},
                  {"calendar", kEmail},
                  {"event",
                   {{"id", "ghost_1"},
                    {"status", "cancelled"},
                    {"recurringEventId", "ghost"},
                    {"originalStartTime", {{"dateTime", "2026-01-19T09:00:00Z"}}}}}});
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(q("SELECT summary FROM events WHERE uid = 'single1'"), "Dinner");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid = 'allday1'"), 0);
  EXPECT_EQ(q("SELECT status FROM events WHERE uid = 'series1' AND recurrence_id = '2026-01-19T09:00:00'"), "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid = 'ghost'"), 0);
}

// A row already stored takes the conference, reminders and end zone of each copy, even when the copy has none.
TEST_F(GoogleCalendarFake, AServerEditThatDropsTheRemindersAndTheEndZoneClearsThem) {
  seed();
  ASSERT_TRUE(pass());
  ASSERT_EQ(q("SELECT event_end_timezone || '|' || alarms_json FROM events WHERE uid = 'single1'"),
            "America/New_York|[{\"seconds\":-600,\"method\":\"popup\"}]");
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail},
                  {"calendar", kEmail},
                  {"event",
                   {{"id", "single1"},
                    {"reminders", {{"useDefault", true}}},
                    {"end", {{"dateTime", "2026-01-10T13:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}}});
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->events, 1u);
  EXPECT_EQ(q("SELECT COALESCE(event_end_timezone, 'null') || '|' || COALESCE(alarms_json, 'null') FROM events "
              "WHERE uid = 'single1'"),
            "null|null");
}

TEST_F(GoogleCalendarFake, AnExpiredSyncTokenIsFollowedByOneFullListing) {
  seed();
  ASSERT_TRUE(pass());
  fake().control("POST", "/__fake/gcal/expire", {{"email", kEmail}});
  fake().clear_journal();
  auto again = pass();
  ASSERT_TRUE(again) << again.error();
  const auto reads = event_reads(kPrimaryEvents);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].status, 410);
  EXPECT_NE(reads[0].query.find("syncToken="), std::string::npos);
  EXPECT_NE(reads[1].query.find("timeMin="), std::string::npos);
  EXPECT_EQ(reads[1].query.find("syncToken"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row(kEmail) + "'"), 4);
  auto token = q("SELECT sync_token FROM calendars WHERE url = 'g@example.org'");
  EXPECT_TRUE(token.starts_with("st-")) << token;
}

TEST_F(GoogleCalendarFake, AnEventThatDoesNotDecodeFailsItsPageAloneAndKeepsNoToken) {
  seed();
  const Json broken_pages[] = {
      {{"items", {{{"status", "confirmed"}, {"start", {{"date", "2026-01-01"}}}}}}, {"nextSyncToken", "st-999"}},
      {{"items", {{{"id", "x"}, {"attendees", nullptr}}}}, {"nextSyncToken", "st-999"}},
  };
  for (const auto& page : broken_pages) {
    SCOPED_TRACE(page.dump());
    brimlet::test::exec(pool, "DELETE FROM events; UPDATE calendars SET sync_token = NULL");
    fake().clear_scripts();
    fake().script(FakeMatch{.method = "GET", .path = kWorkEvents}, {FakeAnswer{.status = 200, .json = page}});
    // The other calendar is still pulled, and the pass fails with the one that could not be.
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("error.network.response_parse_failed: ")) << done.error();
    EXPECT_EQ(q("SELECT COALESCE(sync_token, 'none') FROM calendars WHERE url = 'work@group.example'"), "none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row("work@group.example") + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row(kEmail) + "'"), 4);
  }
  // A key written twice in one event is refused the same way.
  brimlet::test::exec(pool, "DELETE FROM events; UPDATE calendars SET sync_token = NULL");
  fake().clear_scripts();
  fake().script(FakeMatch{.method = "GET", .path = kWorkEvents},
                {FakeAnswer{.status = 200, .body = std::string(R"({"items":[{"id":"a","id":"b"}]})")}});
  ASSERT_FALSE(pass());
  EXPECT_EQ(q("SELECT COALESCE(sync_token, 'none') FROM calendars WHERE url = 'work@group.example'"), "none");
}

// The next page is asked for by the token the decoding reads, whether or not the scan of the text could take it
// early, and a token inside an item never makes a request.
TEST_F(GoogleCalendarFake, EachPageIsAskedForOnceByTheTokenOfThePageBefore) {
  seed();
  const std::string first =
      R"({"items":[{"id":"wa","status":"confirmed","summary":"nextPageToken","description":"{\"nextPageToken\":\"no\"}",)"
      R"("start":{"dateTime":"2026-01-07T15:00:00Z"},"end":{"dateTime":"2026-01-07T16:00:00Z"}}],)"
      R"("nextPageToken":"p\/2"})";
  const std::string second =
      R"({"nextPageToken":"p3","items":[{"id":"wb","status":"confirmed","start":{"dateTime":"2026-01-08T15:00:00Z"},)"
      R"("end":{"dateTime":"2026-01-08T16:00:00Z"}}]})";
  const std::string third =
      R"({"items":[{"id":"wc","status":"confirmed","description":"\"nextPageToken\":\"no\"",)"
      R"("start":{"dateTime":"2026-01-09T15:00:00Z"},"end":{"dateTime":"2026-01-09T16:00:00Z"}}],"nextSyncToken":"st-7"})";
  fake().script(FakeMatch{.method = "GET", .path = kWorkEvents},
                {FakeAnswer{.status = 200, .body = first}, FakeAnswer{.status = 200, .body = second},
                 FakeAnswer{.status = 200, .body = third}});
  fake().clear_journal();
  auto done = pass();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row("work@group.example") + "'"), 3);
  EXPECT_EQ(q("SELECT sync_token FROM calendars WHERE url = 'work@group.example'"), "st-7");
  const auto reads = event_reads(kWorkEvents);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].query.find("pageToken"), std::string::npos);
  EXPECT_NE(reads[1].query.find("pageToken=p%2F2"), std::string::npos) << reads[1].query;
  EXPECT_NE(reads[2].query.find("pageToken=p3"), std::string::npos) << reads[2].query;
}

TEST_F(GoogleCalendarFake, AServerGoneMidListingKeepsNoTokenAndTheNextPassEndsWithTheServersEvents) {
  fake().control("POST", "/__fake/gcal/seed",
                 {{"email", kEmail},
                  {"calendars", calendars()},
                  {"generate", {{"work@group.example", {{"count", 600}, {"zones", {"UTC", "Europe/Berlin"}}}}}}});
  // The third page of three fails (a connection dropped before any answer is sent again by the HTTP library by
  // itself, so the server answers as a failing proxy would).
  fake().script(FakeMatch{.method = "GET", .path = kWorkEvents},
                {FakeAnswer{.status = 0, .times = 2}, FakeAnswer{.status = 502, .body = std::string("bad gateway")}});
  // The pass goes on with the other calendars and fails with this one.
  auto cut = pass();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "error.network.request_failed: 502: bad gateway");
  EXPECT_EQ(q("SELECT COALESCE(sync_token, 'none') FROM calendars WHERE url = 'work@group.example'"), "none");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row("work@group.example") + "'"), 500);

  // Meanwhile one event went away on the server: the full listing's stale deletion takes it.
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", "work@group.example"}, {"event", {{"id", "gen3"}, {"status", "cancelled"}}}});
  auto whole = pass();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_row("work@group.example") + "'"), 599);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid = 'gen3'"), 0);
  EXPECT_TRUE(q("SELECT sync_token FROM calendars WHERE url = 'work@group.example'").starts_with("st-"));
}

TEST_F(GoogleCalendarFake, RateLimitsAreWaitedOutAndGivenUpAfterFiveAttempts) {
  seed();
  const Json limited = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"}}}};
  fake().script(FakeMatch{.method = "GET", .path = "/google/calendar/v3/users/me/calendarList"},
                {FakeAnswer{.status = 429, .json = limited, .times = 3}});
  auto waited = pass();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->calendars, 2u);
  EXPECT_EQ(fake().journal_for("/google/calendar/v3/users/me/calendarList").size(), 4u);

  fake().clear_journal();
  fake().script(FakeMatch{.method = "GET", .path = "/google/calendar/v3/users/me/calendarList"},
                {FakeAnswer{.status = 429, .json = limited, .times = 0}});
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("gmail.rate_limited: 429")) << refused.error();
  EXPECT_EQ(fake().journal_for("/google/calendar/v3/users/me/calendarList").size(), 5u);
}

// Stopping the account while the pass waits out a long Retry-After ends the wait at once: no second request.
TEST_F(GoogleCalendarFake, AStopDuringARateLimitWaitEndsThePassWithoutAnotherRequest) {
  seed();
  const Json limited = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"}}}};
  constexpr const char* kList = "/google/calendar/v3/users/me/calendarList";
  fake().script(FakeMatch{.method = "GET", .path = kList},
                {FakeAnswer{.status = 429, .headers = {{"Retry-After", "60"}}, .json = limited, .times = 0}});
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake().journal_for(kList).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = pass();
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("cancelled"), std::string::npos) << stopped.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(fake().journal_for(kList).size(), 1u);
}

TEST_F(GoogleCalendarFake, ARefusedTokenIsExpiredOnceAndTheSecondRefusalIsReported) {
  seed();
  ASSERT_NO_FATAL_FAILURE(store_token("ya29.revoked-by-the-fake"));
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("gmail.auth: ")) << refused.error();
  // The first refusal marked the stored token expired, so the second run asked for a renewal (which this account
  // cannot get) instead of sending the refused token again.
  EXPECT_NE(q("SELECT expires_at FROM oauth_tokens WHERE id = 'gtok'"), "2099-01-01T00:00:00Z");
  EXPECT_EQ(fake().journal_for("/google/calendar/v3/users/me/calendarList").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendars WHERE account_id = 'gacc'"), 0);
}

TEST_F(GoogleCalendarFake, AStoppedAccountEndsBeforeItsCalendarsAndKeepsTheOldTokens) {
  seed();
  ASSERT_TRUE(pass());
  const std::string tokens = q("SELECT group_concat(sync_token) FROM calendars ORDER BY url");
  cancel.cancel();
  auto stopped = pass();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "sync.cancelled: account stopped");
  EXPECT_EQ(q("SELECT group_concat(sync_token) FROM calendars ORDER BY url"), tokens);
}

constexpr const char* kLocalUid = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
constexpr const char* kDerivedId = "6f1c2a3b4d5e4f60817293a4b5c6d7e8";

TEST_F(GoogleCalendarFake, ALocalEventIsInsertedUnderItsDerivedIdThenPatchedThenDeleted) {
  seed();
  ASSERT_TRUE(pass());
  const std::string local = created_by_user({{"alarms", {-900}}});
  ASSERT_FALSE(local.empty());
  const std::string google_id = derived_id(local);
  ASSERT_EQ(google_id.size(), 32u) << google_id;
  fake().clear_journal();
  ASSERT_TRUE(pass());
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_NE(sent[0].query.find("sendUpdates=all"), std::string::npos);
  EXPECT_NE(sent[0].query.find("conferenceDataVersion=1"), std::string::npos);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body.at("id"), google_id);
  EXPECT_EQ(body.at("start"), Json::parse(R"({"dateTime":"2026-02-03T10:00:00+09:00","timeZone":"Asia/Seoul"})"));
  EXPECT_EQ(body.at("reminders"), Json::parse(R"({"useDefault":false,"overrides":[{"method":"popup","minutes":15}]})"));
  // The row took the server's id, and the same pass's pull found it unchanged there and settled it.
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || dirty FROM events WHERE id = '" + local + "'"),
            google_id + "|" + google_id + "|0");
  EXPECT_EQ(fake_event(kEmail, google_id).value("summary", ""), "Planning");

  ASSERT_NO_FATAL_FAILURE(retitle(local, "Planning v2"));
  fake().clear_journal();
  ASSERT_TRUE(pass());
  sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, std::string(kPrimaryEvents) + "/" + google_id);
  EXPECT_EQ(fake_event(kEmail, google_id).value("summary", ""), "Planning v2");
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + local + "'"), "0");

  ASSERT_NO_FATAL_FAILURE(delete_by_user(local));
  fake().clear_journal();
  ASSERT_TRUE(pass());
  sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(fake_event(kEmail, google_id).value("status", ""), "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id = '" + local + "'"), 0);
}

TEST_F(GoogleCalendarFake, AnInsertWhoseAnswerWasLostIsFoundAgainUnderItsDerivedId) {
  seed();
  ASSERT_TRUE(pass());
  const std::string local = created_by_user();
  ASSERT_FALSE(local.empty());
  const std::string google_id = derived_id(local);
  // The server stored the event, but its answer never arrived.
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kEmail},
                  {"event", {{"id", google_id}, {"status", "confirmed"}, {"summary", "Planning"},
                             {"start", {{"dateTime", "2026-02-03T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
                             {"end", {{"dateTime", "2026-02-03T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}}});
  fake().clear_journal();
  ASSERT_TRUE(pass());
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE url = '" + std::string(google_id) + "'"), 1);
  EXPECT_EQ(q("SELECT uid FROM events WHERE id = '" + local + "'"), google_id);
  const Json state = fake().control("GET", "/__fake/gcal/state?email=" + std::string(kEmail));
  EXPECT_EQ(state.at("events").at(kEmail).size(), 5u);
}

TEST_F(GoogleCalendarFake, AGuestsEditSendsOnlyItsOwnFieldsAndARefusalRestoresTheServerCopy) {
  const Json invited = {{"id", "inv1"}, {"status", "confirmed"}, {"summary", "Board meeting"},
                        {"organizer", {{"email", "boss@corp.example"}}},
                        {"attendees", {{{"email", "boss@corp.example"}, {"organizer", true}}, {{"email", kEmail}}}},
                        {"start", {{"dateTime", "2026-02-10T09:00:00Z"}}},
                        {"end", {{"dateTime", "2026-02-10T10:00:00Z"}}}};
  fake().control("POST", "/__fake/gcal/seed",
                 {{"email", kEmail}, {"calendars", calendars()}, {"events", {{kEmail, Json::array({invited})}}}});
  ASSERT_TRUE(pass());
  const std::string id = q("SELECT id FROM events WHERE uid = 'inv1'");
  // The guest saves a title, a colour and free time from the editor; the title is the organiser's to change.
  auto guest_edit = [&](const char* color) {
    const Json edit = {{"event_id", id},         {"summary", "My title"}, {"dtstart", q("SELECT dtstart FROM events WHERE id = '" + id + "'")},
                       {"dtend", q("SELECT dtend FROM events WHERE id = '" + id + "'")},
                       {"all_day", false},       {"color", color},        {"transp", "TRANSPARENT"},
                       {"attendees", Json::array()}};
    auto request = edit.get<calendar::requests::UpdateEventRequest>();
    auto saved = rt::testing::run_on(runtime.executor(),
                                     commands::calendar::update_event(pool, std::nullopt, "gacc", std::move(request)));
    ASSERT_TRUE(saved) << saved.error().message;
  };
  ASSERT_NO_FATAL_FAILURE(guest_edit("#DC2127"));
  fake().clear_journal();
  ASSERT_TRUE(pass());
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].query.find("sendUpdates=none"), std::string::npos);
  EXPECT_EQ(sent[0].body, R"({"colorId":"11","reminders":{"useDefault":true},"transparency":"transparent"})");

  ASSERT_NO_FATAL_FAILURE(guest_edit("#7986CB"));
  const Json refusal = {{"error", {{"code", 403}, {"message", "Forbidden"},
                                   {"errors", {{{"reason", "forbiddenForNonOrganizer"}}}}}}};
  fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimaryEvents) + "/inv1"},
                {FakeAnswer{.status = 403, .json = refusal}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT summary || '|' || color || '|' || dirty FROM events WHERE uid = 'inv1'"),
            "Board meeting|#DC2127|0");
  EXPECT_EQ(fake_event(kEmail, "inv1").value("summary", ""), "Board meeting");
  EXPECT_EQ(fake_event(kEmail, "inv1").value("colorId", ""), "11");
}

TEST_F(GoogleCalendarFake, AMeetRequestStillPendingIsPolledUntilGoogleHasTheLink) {
  seed();
  ASSERT_TRUE(pass());
  local_event("local1", kLocalUid, ", conference_action, conference_request_id", ", 'enable', 'req-1'");
  const Json pending = {{"createRequest", {{"requestId", "req-1"}, {"status", {{"statusCode", "pending"}}}}}};
  const Json answer = {{"id", kDerivedId}, {"etag", "\"e1\""}, {"status", "confirmed"}, {"summary", "Planning"},
                       {"conferenceData", pending},
                       {"start", {{"dateTime", "2026-02-03T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
                       {"end", {{"dateTime", "2026-02-03T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}};
  fake().script(FakeMatch{.method = "POST", .path = kPrimaryEvents}, {FakeAnswer{.status = 200, .json = answer}});
  // The listing of the same pass still shows nothing new: the scripted insert did not reach the fake's store.
  ASSERT_TRUE(pass());
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body).at("conferenceData"),
            Json::parse(R"({"createRequest":{"requestId":"req-1","conferenceSolutionKey":{"type":"hangoutsMeet"}}})"));
  EXPECT_EQ(q("SELECT conference_action FROM events WHERE id = 'local1'"), "poll");
  EXPECT_EQ(q("SELECT conference_request_id FROM events WHERE id = 'local1'"), "req-1");

  // Google finishes the conference; the next pass's poll reads it and settles the row. The scripted insert never
  // reached the fake's store, so the row is set clean here for that pass to poll it rather than insert it again.
  brimlet::test::exec(pool, "UPDATE events SET dirty = 0 WHERE id = 'local1'");
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kEmail},
                  {"event", {{"id", kDerivedId}, {"status", "confirmed"}, {"summary", "Planning"},
                             {"hangoutLink", "https://meet.example/abc"},
                             {"conferenceData", {{"createRequest", {{"requestId", "req-1"},
                                                                    {"status", {{"statusCode", "success"}}}}}}},
                             {"start", {{"dateTime", "2026-02-03T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
                             {"end", {{"dateTime", "2026-02-03T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(q("SELECT COALESCE(conference_action, 'none') FROM events WHERE id = 'local1'"), "none");
  EXPECT_NE(q("SELECT conference_json FROM events WHERE id = 'local1'").find("https://meet.example/abc"),
            std::string::npos);
}

// A Meet intent that cannot be honoured is withdrawn with the failure record and the row stays dirty, so that the
// next pass sends the rest of the change; one that failed for another reason is kept.
TEST_F(GoogleCalendarFake, AMeetIntentIsWithdrawnOnlyWhenTheAccountOrTheCalendarCannotHaveIt) {
  constexpr const char* kFailure =
      R"({"conferenceSolution":{"key":{"type":"hangoutsMeet"}},"createRequest":{"status":{"statusCode":"failure"}}})";
  struct Case {
    const char* name;
    bool meet_calendar;                    // the calendar list offers hangoutsMeet
    const char* server_organizer;          // the event exists on the server, organised by this address
    std::optional<FakeAnswer> write;       // the scripted answer to the event's write
    const char* action_after;              // conference_action after the pass
    bool failure_record;
    bool sent_create_request;
  };
  const Json refused = {{"error", {{"code", 400}, {"message", "Invalid conference type value."}}}};
  const Json version = {{"error", {{"code", 400}, {"message", "conferenceDataVersion must be 1 for conference"}}}};
  const std::vector<Case> cases{
      {"organised by someone else", true, "boss@example.org", std::nullopt, "none", true, false},
      {"organiser is the calendar id in capitals", true, "G@Example.org", std::nullopt, "none", false, true},
      {"calendar without Meet", false, nullptr, std::nullopt, "none", true, false},
      {"create request refused", true, nullptr, FakeAnswer{.status = 400, .json = refused}, "none", true, true},
      {"refusal about the version", true, nullptr, FakeAnswer{.status = 400, .json = version}, "enable", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
    brimlet::test::exec(pool, "DELETE FROM events; UPDATE calendars SET sync_token = NULL");
    Json cals = calendars();
    if (!c.meet_calendar) cals[0].erase("conferenceProperties");
    Json primary = Json::array();
    if (c.server_organizer) {
      primary.push_back({{"id", "srv1"}, {"status", "confirmed"}, {"summary", "Planning"},
                         {"organizer", {{"email", c.server_organizer}}},
                         {"start", {{"dateTime", "2026-02-03T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
                         {"end", {{"dateTime", "2026-02-03T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}});
    }
    fake().control("POST", "/__fake/gcal/seed", {{"email", kEmail}, {"calendars", cals}, {"events", {{kEmail, primary}}}});
    ASSERT_TRUE(pass());
    // A Meet choice the commands refuse up front on someone else's event or a calendar without Meet: the push's
    // own check of a row that holds one.
    if (c.server_organizer) {
      brimlet::test::exec(pool, "UPDATE events SET dirty = 1, conference_action = 'enable', conference_request_id = "
                                "'req-9', etag = NULL, updated_at = '2026-01-01T00:00:00Z' WHERE url = 'srv1'");
    } else {
      local_event("local1", kLocalUid, ", conference_action, conference_request_id", ", 'enable', 'req-9'");
    }
    if (c.write) {
      fake().script(FakeMatch{.method = c.server_organizer ? "PATCH" : "POST", .path = std::string(kPrimaryEvents) + "*"},
                    {*c.write});
    }
    fake().clear_journal();
    ASSERT_TRUE(pass());
    const std::string row = c.server_organizer ? "url = 'srv1'" : "id = 'local1'";
    EXPECT_EQ(q("SELECT COALESCE(conference_action, 'none') FROM events WHERE " + row), c.action_after);
    EXPECT_EQ(q("SELECT COALESCE(conference_json, '') FROM events WHERE " + row) == kFailure, c.failure_record);
    bool create_sent = false;
    for (const auto& w : writes()) {
      create_sent = create_sent || w.body.find("createRequest") != std::string::npos;
    }
    EXPECT_EQ(create_sent, c.sent_create_request);
    if (c.failure_record) {
      EXPECT_EQ(q("SELECT dirty FROM events WHERE " + row), "1");
      EXPECT_EQ(q("SELECT COALESCE(conference_request_id, 'none') FROM events WHERE " + row), "none");
    }
  }
}

// What the event commands ask before recording a Meet choice: the row's own organiser decides without a request,
// otherwise Google's copy does; whether an event has Meet reads an unsent choice first, then Google's copy, and the
// stored conference when Google cannot be asked.
TEST_F(GoogleCalendarFake, MeetChecksAskGoogleOnlyWhenTheRowCannotAnswer) {
  const Json conference = {{"conferenceSolution", {{"key", {{"type", "hangoutsMeet"}}}}},
                           {"entryPoints", {{{"entryPointType", "video"}, {"uri", "https://meet.google.com/abc-defg-hij"}}}},
                           {"createRequest", {{"status", {{"statusCode", "success"}}}}}};
  auto server_event = [&](const char* id, const char* organizer, bool with_meet) {
    Json e = {{"id", id}, {"status", "confirmed"}, {"summary", "Planning"}, {"organizer", {{"email", organizer}}},
              {"start", {{"dateTime", "2026-02-03T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
              {"end", {{"dateTime", "2026-02-03T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}};
    if (with_meet) e["conferenceData"] = conference;
    return e;
  };
  fake().control("POST", "/__fake/gcal/seed",
                 {{"email", kEmail}, {"calendars", calendars()},
                  {"events", {{kEmail, Json::array({server_event("theirs", "boss@example.org", false),
                                                    server_event("mine", kEmail, true)})}}}});
  ASSERT_TRUE(pass());
  auto row = [&](const std::string& where) {
    auto read = rt::testing::run_on(runtime.executor(),
                                    storage::get_event(pool, q("SELECT id FROM events WHERE " + where)));
    EXPECT_TRUE(read && *read);
    return **read;
  };
  models::Calendar meet_calendar;
  meet_calendar.url = kEmail;
  meet_calendar.supports_google_meet = true;
  models::Calendar plain_calendar = meet_calendar;
  plain_calendar.supports_google_meet = false;
  auto change = [&](models::Event e, const models::Calendar& cal, bool add) {
    fake().clear_journal();
    auto done = rt::testing::run_on(runtime.executor(), authorize_meet_change(std::nullopt, pool, std::move(e), cal, add));
    std::size_t reads = 0;
    for (const auto& r : fake().journal()) reads += r.method == "GET" && r.path.starts_with(kPrimaryEvents) ? 1 : 0;
    return std::pair{done ? std::string("ok") : done.error(), reads};
  };
  const auto theirs = row("url = 'theirs'");
  auto unorganised = theirs;
  unorganised.organizer.reset();
  local_event("local1", kLocalUid);
  const auto local = row("id = 'local1'");

  struct Case {
    const char* name;
    models::Event event;
    const models::Calendar* calendar;
    bool add;
    const char* answer;
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"the row names someone else", theirs, &meet_calendar, true, "error.calendar.google_meet_organizer_required", 0},
      {"Google's copy names someone else", unorganised, &meet_calendar, false,
       "error.calendar.google_meet_organizer_required", 1},
      {"adding on a calendar without Meet", local, &plain_calendar, true, "error.calendar.google_meet_unsupported", 0},
      {"removing on a calendar without Meet", local, &plain_calendar, false, "ok", 0},
      {"a new event", local, &meet_calendar, true, "ok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [answer, requests] = change(c.event, *c.calendar, c.add);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(requests, c.requests);
  }

  auto enabled = [&](const models::Event& e) {
    auto done = rt::testing::run_on(runtime.executor(), remote_meet_enabled(pool, e, meet_calendar, std::nullopt));
    EXPECT_TRUE(done);
    return done && *done;
  };
  // Each of the row's columns that the reading takes is set here as its case.
  auto mine = row("url = 'mine'");
  EXPECT_TRUE(enabled(mine));  // Google's copy has the meeting
  brimlet::test::exec(pool, "UPDATE events SET conference_action = 'disable' WHERE url = 'mine'");
  EXPECT_FALSE(enabled(mine));  // the unsent choice decides first
  // Google cannot be asked: the stored conference answers.
  auto gone = mine;
  gone.url = "not-there";
  brimlet::test::exec(pool, "UPDATE events SET conference_action = NULL WHERE url = 'mine'");
  EXPECT_TRUE(enabled(gone));
  brimlet::test::exec(pool, "UPDATE events SET conference_json = NULL WHERE url = 'mine'");
  EXPECT_FALSE(enabled(gone));
}

// A row edited after the pass read it is not pushed from the old reading: nothing is sent, the row stays dirty.
TEST_F(GoogleCalendarFake, ARowEditedDuringThePushIsLeftForTheNextPass) {
  seed();
  ASSERT_TRUE(pass());
  const std::string local = created_by_user();
  ASSERT_FALSE(local.empty());
  auto read = rt::testing::run_on(runtime.executor(), storage::get_event(pool, local));
  ASSERT_TRUE(read && *read);
  models::Event snapshot = **read;
  ASSERT_NO_FATAL_FAILURE(retitle(local, "Planning v2"));
  fake().clear_journal();
  auto made = rt::testing::run_on(runtime.executor(), client(pool, "gacc", std::nullopt));
  ASSERT_TRUE(made);
  auto pushed = rt::testing::run_on(runtime.executor(), push_one(pool, *made, snapshot, kEmail, kEmail));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "event changed during push snapshot");
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + local + "'"), "1");
  // The next pass sends the edit as it now stands.
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake_event(kEmail, derived_id(local)).value("summary", ""), "Planning v2");
}

TEST_F(GoogleCalendarFake, TaskListsAndTasksArriveAndTheNextPassAsksFromTheCursorLessTenMinutes) {
  const Json tasks = Json::array(
      {{{"id", "t1"}, {"title", "Buy milk"}, {"status", "needsAction"}, {"due", "2026-03-05T00:00:00.000Z"},
        {"completed", "2026-03-01T10:00:00.000Z"}},
       {{"id", "t2"}, {"title", ""}, {"notes", "n"}, {"status", "completed"}, {"completed", "2026-03-02T10:00:00.000Z"},
        {"due", "2026-3-5"}}});
  fake().control("POST", "/__fake/gtasks/seed",
                 {{"email", kEmail},
                  {"lists", {{{"id", "L1"}, {"title", "My Tasks"}, {"tasks", tasks}}, {{"id", "L/2"}}}}});
  auto first = tasks_pass();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->lists, 2u);
  EXPECT_EQ(first->todos, 2u);
  EXPECT_EQ(q("SELECT group_concat(name || '|' || calendar_type || '|' || access_level || '|' || is_sync, ';') FROM "
              "(SELECT * FROM calendars WHERE account_id = 'gacc' ORDER BY url)"),
            "L/2|todo|owner|1;My Tasks|todo|owner|1");
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || COALESCE(summary, 'null') || '|' || COALESCE(due, 'null') || '|' || "
              "status || '|' || COALESCE(completed, 'null') || '|' || dirty FROM todos WHERE uid = 't1'"),
            "t1|t1|Buy milk|2026-03-05T00:00:00|needs-action|null|0");
  EXPECT_EQ(q("SELECT COALESCE(summary, 'null') || '|' || COALESCE(due, 'null') || '|' || status || '|' || completed "
              "FROM todos WHERE uid = 't2'"),
            "null|null|completed|2026-03-02T10:00:00.000Z");
  // The list id with "/" went percent-encoded into the path.
  EXPECT_EQ(fake().journal_for("/google/tasks/v1/lists/L%2F2/tasks").size(), 1u);

  const std::string cursor = q("SELECT sync_token FROM calendars WHERE url = 'gtasks:L1'");
  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  const auto reads = fake().journal_for("/google/tasks/v1/lists/L1/tasks");
  ASSERT_EQ(reads.size(), 1u);
  const auto at = config::rfc3339::parse(cursor);
  ASSERT_TRUE(at) << cursor;
  const std::string expected = config::rfc3339::format_utc(*at - std::chrono::seconds(600), true, 3);
  EXPECT_NE(reads[0].query.find("updatedMin=" + expected.substr(0, 13)), std::string::npos) << reads[0].query;
}

TEST_F(GoogleCalendarFake, ADirtyTodoIsInsertedAndSettledCleanByTheSamePassPull) {
  fake().control("POST", "/__fake/gtasks/seed", {{"email", kEmail}, {"lists", {{{"id", "L1"}, {"title", "Mine"}}}}});
  ASSERT_TRUE(tasks_pass());
  // Written as the create command leaves a new task (dirty, no url): that command runs the account's Tasks pass
  // itself, which would race the pass under test (the commands' own path: gcal_moves_ipc_test).
  brimlet::test::exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, summary, status, dirty, created_at, "
                            "updated_at) VALUES ('td1', '" + calendar_row("gtasks:L1") + "', 'gacc', 'local-uid', "
                            "'Call Bob', 'needs-action', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  const auto inserts = fake().journal_for("/google/tasks/v1/lists/L1/tasks");
  ASSERT_GE(inserts.size(), 2u);
  EXPECT_EQ(inserts[0].method, "POST");
  EXPECT_EQ(inserts[0].body, R"({"completed":null,"due":null,"notes":null,"status":"needsAction","title":"Call Bob"})");
  const Json state = fake().control("GET", "/__fake/gtasks/state?email=" + std::string(kEmail));
  ASSERT_EQ(state.at("tasks").at("L1").size(), 1u);
  const std::string task_id = state.at("tasks").at("L1").begin().key();
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || dirty FROM todos WHERE id = 'td1'"), task_id + "|" + task_id + "|0");
}

TEST_F(GoogleCalendarFake, NotesOverTheLimitAreNeverSentAndTheTodoStaysDirty) {
  fake().control("POST", "/__fake/gtasks/seed", {{"email", kEmail}, {"lists", {{{"id", "L1"}, {"title", "Mine"}}}}});
  ASSERT_TRUE(tasks_pass());
  // 4096 characters exactly are sent; one more is refused here (characters, not bytes: "é" is two bytes).
  std::string at_limit, over;
  for (int i = 0; i < 4096; ++i) at_limit += "\xC3\xA9";
  over = at_limit + "x";
  // Written as the create command leaves new tasks, without the Tasks pass it runs itself: the pass's own limit.
  for (const auto& [id, notes] : {std::pair{"ok", at_limit}, std::pair{"long", over}}) {
    brimlet::test::exec(pool, std::string("INSERT INTO todos (id, calendar_id, account_id, uid, summary, description, ") +
                                  "status, dirty, created_at, updated_at) VALUES ('" + id + "', '" +
                                  calendar_row("gtasks:L1") + "', 'gacc', 'u-" + id + "', 'T', '" + notes +
                                  "', 'needs-action', 1, 't', 't')");
  }
  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  std::size_t posts = 0;
  for (const auto& r : fake().journal_for("/google/tasks/v1/lists/L1/tasks")) {
    if (r.method == "POST") ++posts;
  }
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(q("SELECT dirty || '|' || COALESCE(url, 'none') FROM todos WHERE id = 'long'"), "1|none");
  EXPECT_EQ(q("SELECT dirty FROM todos WHERE id = 'ok'"), "0");
}

// A Tasks root that answers 404, or 403 because the service is off for the account, skips the todo sync without
// an error and leaves the stored todos as they are.
TEST_F(GoogleCalendarFake, ATasksRootThatIsMissingOrDisabledSkipsTheTodoSyncAndKeepsTheTodos) {
  fake().control("POST", "/__fake/gtasks/seed",
                 {{"email", kEmail},
                  {"lists", {{{"id", "L1"}, {"title", "My Tasks"},
                              {"tasks", {{{"id", "t1"}, {"title", "Buy milk"}, {"status", "needsAction"}}}}}}}});
  ASSERT_TRUE(tasks_pass());
  const std::string stored = q("SELECT group_concat(uid || '|' || summary, ';') FROM todos");
  ASSERT_NE(stored, "");
  const Json disabled = {{"error",
                          {{"code", 403}, {"status", "PERMISSION_DENIED"},
                           {"message", "Tasks API has not been used in project 1 before or it is disabled."},
                           {"details", {{{"reason", "SERVICE_DISABLED"}}}}}}};
  const std::vector<std::pair<const char*, FakeAnswer>> cases{
      {"404", FakeAnswer{.status = 404, .json = Json{{"error", {{"code", 404}, {"message", "Not Found"}}}}}},
      {"403 service disabled", FakeAnswer{.status = 403, .json = disabled}},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    fake().control("POST", "/__fake/gtasks/change",
                   {{"email", kEmail}, {"list", "L1"}, {"task", {{"id", "t1"}, {"title", "Buy oat milk"},
                                                                 {"status", "needsAction"}}}});
    fake().script(FakeMatch{.method = "GET", .path = "/google/tasks/v1/users/@me/lists"}, {answer});
    fake().clear_journal();
    auto done = tasks_pass();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->todos, 0u);
    EXPECT_TRUE(fake().journal_for("/google/tasks/v1/lists/L1/tasks").empty());
    EXPECT_EQ(q("SELECT group_concat(uid || '|' || summary, ';') FROM todos"), stored);
  }
}

// The clean-ups after a listing must not read the whole calendar: the orphan walk goes through the exception rows
// only, and the stale deletion asks the instances' index whether a series still has an instance after the cut-off.
TEST_F(GoogleCalendarFake, TheCleanUpsAfterAListingWalkIndexes) {
  auto conn = brimlet::test::run(pool->acquire());
  ASSERT_TRUE(conn);
  const auto plan = [&](const std::string& sql) {
    auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    std::string all;
    while (stmt && *stmt->step()) all += stmt->column_text(3) + "\n";
    return all;
  };
  const std::string orphans = plan(kOrphanCleanupSql);
  EXPECT_NE(orphans.find("SEARCH events USING INDEX idx_events_exception_rows (calendar_id=?)"), std::string::npos)
      << orphans;
  const std::string stale = plan(kStaleDeletionSql);
  EXPECT_NE(stale.find("USING COVERING INDEX idx_instances_event_end (event_id=? AND end_time>?)"), std::string::npos)
      << stale;
  for (const std::string& all : {orphans, stale}) {
    EXPECT_EQ(all.find("SCAN events"), std::string::npos) << all;
    EXPECT_EQ(all.find("SCAN instances"), std::string::npos) << all;
  }
}

// A task moved between lists on the server can leave its todo in both local lists (the pass that listed the new
// list stopped before the old one). Seeing one uid in two lists, the pass forgets every list's cursor, lists all
// of them in full, and the membership rule keeps the copy of the list Google has it in; a later pass with no
// duplicate left asks from the cursors again.
TEST_F(GoogleCalendarFake, ATodoFoundInTwoListsIsRepairedByFullListingsOfEveryList) {
  fake().control("POST", "/__fake/gtasks/seed",
                 {{"email", kEmail},
                  {"lists", {{{"id", "L1"}, {"title", "Home"}, {"tasks", {{{"id", "t1"}, {"title", "Call"}}}}},
                             {{"id", "L2"}, {"title", "Work"}, {"tasks", {{{"id", "t2"}, {"title", "Plan"}}}}},
                             {{"id", "L3"}, {"title", "Later"}}}}});
  ASSERT_TRUE(tasks_pass());
  fake().control("POST", "/__fake/gtasks/change", {{"email", kEmail}, {"list", "L1"}, {"task", {{"id", "t1"}, {"deleted", true}}}});
  fake().control("POST", "/__fake/gtasks/change", {{"email", kEmail}, {"list", "L2"}, {"task", {{"id", "t1"}, {"title", "Call"}}}});
  // The old list's copy is still here, and the new list's copy arrived before the pass ended.
  brimlet::test::exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, url, summary, status, dirty, created_at, "
                            "updated_at) VALUES ('stray', '" + calendar_row("gtasks:L2") + "', 'gacc', 't1', 't1', "
                            "'Call', 'needs-action', 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ASSERT_EQ(count("SELECT COUNT(DISTINCT calendar_id) FROM todos WHERE uid = 't1'"), 2);
  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  for (const char* list : {"L1", "L2", "L3"}) {
    SCOPED_TRACE(list);
    const auto reads = fake().journal_for(std::string("/google/tasks/v1/lists/") + list + "/tasks");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].query.find("updatedMin"), std::string::npos) << reads[0].query;
  }
  EXPECT_EQ(q("SELECT group_concat(c.url, ';') FROM todos t JOIN calendars c ON c.id = t.calendar_id WHERE t.uid = 't1'"),
            "gtasks:L2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM todos WHERE uid = 't2'"), 1);

  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  const auto reads = fake().journal_for("/google/tasks/v1/lists/L2/tasks");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0].query.find("updatedMin"), std::string::npos) << reads[0].query;
}

TEST_F(GoogleCalendarFake, ATodoWhoseTaskWasDeletedOnTheWebIsRemovedByItsPatch) {
  fake().control("POST", "/__fake/gtasks/seed",
                 {{"email", kEmail}, {"lists", {{{"id", "L1"}, {"tasks", {{{"id", "t1"}, {"title", "Old"}}}}}}}});
  ASSERT_TRUE(tasks_pass());
  fake().control("POST", "/__fake/gtasks/change", {{"email", kEmail}, {"list", "L1"}, {"task", {{"id", "t1"}, {"deleted", true}}}});
  // Written as the update command leaves an edit, without the Tasks pass it runs itself (see above).
  brimlet::test::exec(pool, "UPDATE todos SET summary = 'Edited', dirty = 1, updated_at = 'x' WHERE uid = 't1'");
  fake().clear_journal();
  ASSERT_TRUE(tasks_pass());
  EXPECT_EQ(fake().journal_for("/google/tasks/v1/lists/L1/tasks/t1").at(0).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM todos WHERE uid = 't1'"), 0);
}

TEST_F(GoogleCalendarFake, AnOccurrenceIsPushedAsAPatchOfItsInstanceFoundByItsOriginalStart) {
  seed();
  // An unmodified meeting of the series, which Google lists among its instances only.
  fake().control("POST", "/__fake/gcal/seed",
                 {{"email", kEmail}, {"append", true},
                  {"events", {{kEmail, Json::array({{{"id", "series1_20260119T000000Z"}, {"status", "confirmed"},
                                                     {"summary", "Standup"}, {"recurringEventId", "series1"},
                                                     {"_unlisted", true},
                                                     {"originalStartTime", {{"dateTime", "2026-01-19T00:00:00Z"}}},
                                                     {"start", {{"dateTime", "2026-01-19T09:00:00+09:00"},
                                                                {"timeZone", "Asia/Seoul"}}},
                                                     {"end", {{"dateTime", "2026-01-19T09:15:00+09:00"},
                                                              {"timeZone", "Asia/Seoul"}}}}})}}}});
  ASSERT_TRUE(pass());
  // The user deletes that meeting: its new row knows no instance id, so the lookup lists the master's instances
  // and matches the occurrence written in the master's frame (Seoul wall time) against Google's UTC original start.
  const std::string master = q("SELECT id FROM events WHERE uid = 'series1' AND recurrence_id IS NULL");
  calendar::requests::DeleteEventOccurrenceRequest meeting{master, "2026-01-19T09:00:00", std::nullopt};
  auto deleted = rt::testing::run_on(runtime.executor(),
                                     commands::calendar::delete_event_occurrence(pool, std::nullopt, "gacc", meeting));
  ASSERT_TRUE(deleted) << deleted.error().message;
  ASSERT_EQ(q("SELECT COALESCE(url, '-') || '|' || status FROM events WHERE uid = 'series1' AND recurrence_id = "
              "'2026-01-19T09:00:00'"),
            "-|CANCELLED");
  fake().clear_journal();
  ASSERT_TRUE(pass());
  const auto lookups = event_reads(std::string(kPrimaryEvents) + "/series1/instances");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].query.find("originalStart"), std::string::npos);
  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, std::string(kPrimaryEvents) + "/series1_20260119T000000Z");
  EXPECT_EQ(sent[0].body, R"({"status":"cancelled"})");
  EXPECT_EQ(fake_event(kEmail, "series1_20260119T000000Z").value("status", ""), "cancelled");
  EXPECT_EQ(q("SELECT url FROM events WHERE uid = 'series1' AND recurrence_id = '2026-01-19T09:00:00'"),
            "series1_20260119T000000Z");
}

TEST_F(GoogleCalendarFake, AnEventMovesToAnotherCalendarWithTheDestinationInTheQuery) {
  seed();
  fake().control("POST", "/__fake/gcal/seed",
                 {{"email", kEmail}, {"append", true}, {"calendars", {{{"id", "team#1@group.example"}, {"accessRole", "owner"}}}}});
  gmail::GmailClient gmail(fake().gmail_token(kEmail));
  auto moved = rt::testing::run_on(runtime.executor(),
                                   move_event_to_calendar(gmail, kEmail, "single1", "team#1@group.example"));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->id, "single1");
  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, std::string(kPrimaryEvents) + "/single1/move");
  EXPECT_NE(sent[0].query.find("destination=team%231%40group.example"), std::string::npos) << sent[0].query;
  EXPECT_NE(sent[0].query.find("sendUpdates=none"), std::string::npos);
  EXPECT_FALSE(fake_event("team#1@group.example", "single1").is_null());
}

// An insert, a move or a task insert whose connection Google closes before any answer, sent after a read left a
// pooled connection: the HTTP library would resend it on a new connection by itself and Google would make the
// event or the task twice (or answer the second move 404). Each goes out once, on a connection of its own, and
// fails instead.
TEST_F(GoogleCalendarFake, AWriteCutBeforeItsAnswerIsSentOnceOnAConnectionOfItsOwn) {
  seed();
  fake().control("POST", "/__fake/gtasks/seed", {{"email", kEmail}, {"lists", {{{"id", "L1"}, {"title", "Mine"}}}}});
  const std::string token = fake().gmail_token(kEmail);
  const gmail::calendar::client::GoogleCalendarClient events(token);
  const gmail::tasks::client::GoogleTasksClient tasks(token);
  const std::string event_body =
      R"({"id":"cutinsert1","summary":"Once","start":{"dateTime":"2026-02-03T10:00:00Z"},)"
      R"("end":{"dateTime":"2026-02-03T11:00:00Z"}})";
  using Step = std::function<asio::awaitable<bool>()>;
  struct Case {
    const char* name;
    std::string warm_path;
    std::string write_path;
    Step warm;
    Step write;
  };
  const std::vector<Case> cases{
      {"event insert", "/google/calendar/v3/users/me/calendarList", kPrimaryEvents,
       [&]() -> asio::awaitable<bool> {
         auto listed = co_await events.calendar_list(std::nullopt);
         co_return listed.has_value();
       },
       [&]() -> asio::awaitable<bool> {
         auto made = co_await events.insert_event(kEmail, event_body, gmail::calendar::client::SendUpdates::none);
         co_return made.has_value();
       }},
      {"event move", "/google/calendar/v3/users/me/calendarList", std::string(kPrimaryEvents) + "/single1/move",
       [&]() -> asio::awaitable<bool> {
         auto listed = co_await events.calendar_list(std::nullopt);
         co_return listed.has_value();
       },
       [&]() -> asio::awaitable<bool> {
         auto moved = co_await events.move_event(kEmail, "single1", "work@group.example");
         co_return moved.has_value();
       }},
      {"task insert", "/google/tasks/v1/users/@me/lists", "/google/tasks/v1/lists/L1/tasks",
       [&]() -> asio::awaitable<bool> {
         auto listed = co_await tasks.task_lists(std::nullopt);
         co_return listed.has_value();
       },
       [&]() -> asio::awaitable<bool> {
         auto made = co_await tasks.insert_task("L1", R"({"title":"Once"})");
         co_return made.has_value();
       }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    fake().clear_journal();
    ASSERT_TRUE(rt::testing::run_on(runtime.executor(), one.warm()));
    fake().script(FakeMatch{.method = "POST", .path = one.write_path}, {{.drop = true}});
    EXPECT_FALSE(rt::testing::run_on(runtime.executor(), one.write()));
    const auto warm = fake().journal_for(one.warm_path);
    std::vector<brimlet::testing::FakeRequest> arrived;
    for (auto& r : fake().journal_for(one.write_path)) {
      if (r.method == "POST") arrived.push_back(std::move(r));
    }
    ASSERT_EQ(warm.size(), 1u);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_NE(arrived[0].client_port, warm[0].client_port);
    fake().clear_scripts();
  }
  EXPECT_TRUE(fake_event(kEmail, "cutinsert1").is_null());
  EXPECT_TRUE(fake_event("work@group.example", "single1").is_null());
}

// Each write of an event or a task answered with something else than what was written (a 500, an empty object,
// text that is not JSON, members of the wrong types, another id, 100 MB, a value nested 10,000 levels deep), some
// of them carried out by Google first: the pass names the row as unpushed and keeps it dirty; the next pass, Google
// healthy again, lands it with one request. (A task's insert carries no id of the client's, so one whose answer is
// lost after Google made it would be made again: only refused inserts are tried here.)
TEST_F(GoogleCalendarFake, AWriteAnsweredWithSomethingElseStaysDirtyAndTheNextPassLandsItOnce) {
  seed();
  ASSERT_TRUE(pass());
  fake().control("POST", "/__fake/gtasks/seed", {{"email", kEmail}, {"lists", {{{"id", "L1"}, {"title", "Mine"}}}}});
  ASSERT_TRUE(tasks_pass());
  const std::string deep = R"({"id":"x","etag":"e","d":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  struct Answer {
    const char* what;
    FakeAnswer answer;
    bool for_deletes;  // an empty object or another id is a deletion's answer as good as none
  };
  const std::vector<Answer> answers{
      {"500", {.status = 500, .body = "backend error", .apply = true}, true},
      {"empty object", {.status = 200, .json = Json::object()}, false},
      {"not JSON", {.status = 200, .body = "<html>done</html>", .apply = true}, true},
      {"wrong types", {.status = 200, .json = Json{{"id", 5}, {"etag", Json::array()}}}, true},
      {"another id", {.status = 200, .json = Json{{"id", "other9"}, {"etag", "\"9\""}}, .apply = true}, false},
      {"100 MB", {.status = 200, .body = R"({"id":"x","pad":")", .body_size = 100u << 20, .body_tail = R"("})"}, true},
      {"10,000 deep", {.status = 200, .body = deep, .apply = true}, true},
  };
  enum class Kind { event_insert, event_patch, event_delete, task_insert, task_patch, task_delete };
  const std::string tasks_path = "/google/tasks/v1/lists/L1/tasks";
  int n = 0;
  for (const auto& a : answers) {
    for (const Kind kind : {Kind::event_insert, Kind::event_patch, Kind::event_delete, Kind::task_insert,
                            Kind::task_patch, Kind::task_delete}) {
      const bool deletion = kind == Kind::event_delete || kind == Kind::task_delete;
      const bool task = kind >= Kind::task_insert;
      if (deletion && !a.for_deletes) continue;
      if (kind == Kind::task_insert && a.answer.apply) continue;
      SCOPED_TRACE(std::string(a.what) + " / kind " + std::to_string(static_cast<int>(kind)));
      ++n;
      // A row of its own, on Google already unless it is to be inserted.
      // Its name goes into its texts; a task's row id is the one its save gave it.
      const std::string name = "w" + std::to_string(n);
      std::string row = name;
      std::string google_id;
      if (!task) {
        const std::string uid = "ABC-" + std::to_string(1000 + n);
        local_event(row, uid);
        if (kind != Kind::event_insert) {
          ASSERT_TRUE(pass());
          ASSERT_EQ(q("SELECT dirty FROM events WHERE id = '" + row + "'"), "0");
        }
        google_id = *derived_client_id(uid, false);
      } else {
        // Saved as the create command saves a new task: dirty, no url yet.
        calendar::storage::TodoValues values;
        values.calendar_id = calendar_row("gtasks:L1");
        values.account_id = "gacc";
        values.uid = "local-" + name;
        values.summary = "Task " + name;
        values.status = "needs-action";
        values.dirty = true;
        auto saved = rt::testing::run_on(runtime.executor(), calendar::storage::save_todo(pool, std::move(values)));
        ASSERT_TRUE(saved) << saved.error();
        row = *saved;
        if (kind != Kind::task_insert) {
          ASSERT_TRUE(tasks_pass());
          google_id = q("SELECT url FROM todos WHERE id = '" + row + "'");
          ASSERT_FALSE(google_id.empty());
        }
      }
      const std::string table = task ? "todos" : "events";
      // An event's edit or deletion is the user's, through the event commands. A task's is written as the todo
      // commands leave it (dirty, its etag set aside), as those commands run the account's Tasks pass themselves,
      // which here would race the pass whose answer this table scripts.
      if (kind == Kind::event_patch) {
        ASSERT_NO_FATAL_FAILURE(retitle(row, "Edited " + name));
      } else if (kind == Kind::event_delete) {
        ASSERT_NO_FATAL_FAILURE(delete_by_user(row));
      } else if (kind == Kind::task_patch) {
        brimlet::test::exec(pool, "UPDATE todos SET summary = 'Edited " + name + "', dirty = 1, etag = NULL, "
                                  "updated_at = '2026-01-05T00:00:00Z' WHERE id = '" + row + "'");
      } else if (kind == Kind::task_delete) {
        brimlet::test::exec(pool, "UPDATE todos SET deleted = 1, dirty = 1 WHERE id = '" + row + "'");
      }
      const std::string base = task ? tasks_path : std::string(kPrimaryEvents);
      const bool insert = kind == Kind::event_insert || kind == Kind::task_insert;
      const std::string path = insert ? base : base + "/" + google_id;
      const std::string method = insert ? "POST" : (deletion ? "DELETE" : "PATCH");
      FakeAnswer hostile = a.answer;
      if (std::string(a.what) == "another id" && !insert) hostile.json = Json{{"id", google_id + "x"}, {"etag", "e"}};
      // A deletion Google carried out is also what the same pass's pull then finds: not a deletion left to push.
      if (deletion) hostile.apply = false;
      fake().script(FakeMatch{.method = method, .path = path}, {hostile});
      fake().clear_journal();
      std::vector<UnpushedRow> unpushed;
      if (task) {
        auto done = tasks_pass();
        ASSERT_TRUE(done) << done.error();
        unpushed = done->unpushed;
      } else {
        auto done = pass();
        ASSERT_TRUE(done) << done.error();
        unpushed = done->unpushed;
      }
      ASSERT_EQ(unpushed.size(), 1u);
      EXPECT_EQ(unpushed[0].row_id, row);
      EXPECT_EQ(unpushed[0].op, insert ? "create" : (deletion ? "delete" : "update"));
      EXPECT_EQ(q("SELECT dirty FROM " + table + " WHERE id = '" + row + "'"), "1");

      // Two more passes: an insert Google had made is found by its 409 and then patched with what the row holds.
      fake().clear_journal();
      for (int more = 0; more < 2; ++more) {
        if (task) {
          auto done = tasks_pass();
          ASSERT_TRUE(done) << done.error();
          EXPECT_TRUE(done->unpushed.empty());
        } else {
          auto done = pass();
          ASSERT_TRUE(done) << done.error();
          EXPECT_TRUE(done->unpushed.empty());
        }
      }
      std::size_t sent = 0;
      for (const auto& w : writes()) sent += w.method == method && w.path == path ? 1 : 0;
      EXPECT_EQ(sent, 1u) << "one request lands it";
      if (deletion) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE id = '" + row + "'"), 0);
        continue;
      }
      EXPECT_EQ(q("SELECT dirty FROM " + table + " WHERE id = '" + row + "'"), "0");
      const bool patch = kind == Kind::event_patch || kind == Kind::task_patch;
      if (task) {
        const std::string title = (patch ? "Edited " : "Task ") + name;
        const Json state = fake().control("GET", "/__fake/gtasks/state?email=" + std::string(kEmail));
        int copies = 0;
        for (const auto& [id, t] : state.at("tasks").at("L1").items()) {
          copies += t.value("title", "") == title && !t.value("deleted", false);
        }
        EXPECT_EQ(copies, 1) << title;
      } else {
        EXPECT_EQ(q("SELECT url FROM events WHERE id = '" + row + "'"), google_id);
        EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE url = '" + google_id + "'"), 1) << "no pulled twin left";
        EXPECT_EQ(fake_event(kEmail, google_id).value("summary", ""), patch ? "Edited " + name : "Planning");
      }
    }
  }
}

}  // namespace
}  // namespace brimlet::calendar::google_sync

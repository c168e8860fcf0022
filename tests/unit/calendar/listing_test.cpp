// The calendar view's listing over a seeded account: coverage growth, the instance rows' display fields and
// reminders, the master list, and bad ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "calendar/listing_text.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
namespace listing = calendar::listing;
using namespace std::chrono;

class CalendarListing : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    calendar::coverage::reset_account("acc");
    calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
    storage::set_clock([] { return sys_days{2024y / 3 / 20}; });
    storage::EventValues weekly;
    weekly.calendar_id = "cal";
    weekly.account_id = "acc";
    weekly.uid = "weekly";
    weekly.summary = "Standup";
    weekly.dtstart = "2024-03-18T09:00:00";
    weekly.dtend = "2024-03-18T09:30:00";
    weekly.event_timezone = "Europe/Berlin";
    weekly.rrule = "FREQ=WEEKLY;BYDAY=MO,WE";
    weekly.ical_data = "BEGIN:VEVENT\nUID:weekly\nBEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT";
    auto id = run(storage::save_event(pool, weekly));
    ASSERT_TRUE(id) << id.error();
    weekly_id = *id;
  }
  void TearDown() override {
    calendar::tz::set_local_zone(std::nullopt);
    storage::set_clock({});
    calendar::coverage::reset_account("acc");
  }
  nlohmann::ordered_json instances(const std::string& start, const std::string& end) {
    auto covered = run(listing::ensure_covered(pool, "acc", start, end));
    EXPECT_TRUE(covered) << covered.error();
    auto listed = run(listing::list_event_instances_text(pool, "acc", start, end));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? nlohmann::ordered_json::parse(*listed) : nlohmann::ordered_json::array();
  }
  // A single event of the account's calendar, with no more than its times.
  void save_single(const std::string& uid, const std::string& start, const std::string& end, bool all_day) {
    storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = uid;
    v.dtstart = start;
    v.dtend = end;
    v.all_day = all_day;
    ASSERT_TRUE(run(storage::save_event(pool, v)));
  }
  std::string weekly_id;
  // What list_event_instances answers: the rows, or the keyed error of a listing that cannot be answered whole.
  std::expected<nlohmann::ordered_json, std::string> answered(const std::string& start, const std::string& end) {
    auto listed = run(listing::covered_instances_text(pool, "acc", start, end));
    if (!listed) return std::unexpected(listed.error());
    return nlohmann::ordered_json::parse(*listed);
  }
  std::string save_series(const std::string& uid, const std::string& dtstart, const std::string& dtend,
                          std::optional<std::string> zone, const std::string& rule,
                          std::optional<std::string> recurrence_id = std::nullopt) {
    storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = uid;
    v.summary = uid;
    v.dtstart = dtstart;
    v.dtend = dtend;
    v.event_timezone = std::move(zone);
    if (!rule.empty()) v.rrule = rule;
    auto id = run(storage::save_event_with_recurrence(pool, v, recurrence_id, std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  // An answer's occurrences, and its marks of the series it does not list whole (which follow the occurrences).
  static nlohmann::ordered_json rows_in(const nlohmann::ordered_json& answer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : answer)
      if (element.contains("instance_id")) out.push_back(element);
    return out;
  }
  static std::map<std::string, std::string> marks_in(const nlohmann::ordered_json& answer) {
    std::map<std::string, std::string> out;
    bool after_rows = false;
    for (const auto& element : answer) {
      if (element.contains("instance_id")) {
        EXPECT_FALSE(after_rows) << "an occurrence after the marks: " << element.dump();
        continue;
      }
      after_rows = true;
      EXPECT_TRUE(element["truncated"].get<bool>()) << element.dump();
      out[element["uid"].get<std::string>()] = element["rows_end"].get<std::string>();
    }
    return out;
  }
  // The begin times of one uid's rows, comma-separated.
  static std::string begins_of(const nlohmann::ordered_json& rows, const std::string& uid) {
    std::string out;
    for (const auto& row : rows)
      if (row.contains("instance_id") && row["uid"] == uid)
        out += (out.empty() ? "" : ",") + row["begin_time"].get<std::string>();
    return out;
  }
};

TEST_F(CalendarListing, ListsOccurrencesAcrossTheChangeWithTheirReminders) {
  const auto rows = instances("2024-03-25T00:00:00.000Z", "2024-04-08T00:00:00.000Z");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["begin_time"], "2024-03-25T08:00:00Z");
  EXPECT_EQ(rows[2]["begin_time"], "2024-04-01T07:00:00Z");
  EXPECT_EQ(rows[0]["alarms"].dump(), "[-900]");
  EXPECT_EQ(rows[3]["alarms"].dump(), "[-900]");
  nlohmann::ordered_json first = rows[0];
  first.erase("instance_id");
  EXPECT_EQ(first.dump(),
            R"({"event_id":")" + weekly_id +
                R"(","begin_time":"2024-03-25T08:00:00Z","end_time":"2024-03-25T08:30:00Z","exception_event_id":null,)"
                R"("recurrence_id":"2024-03-25T09:00:00","uid":"weekly","calendar_id":"cal","summary":"Standup",)"
                R"("description":null,"location":null,"status":"confirmed","all_day":false,"rrule":"FREQ=WEEKLY;BYDAY=MO,WE",)"
                R"("event_timezone":"Europe/Berlin","organizer":null,"organizer_cn":null,"color":null,"transp":null,)"
                R"("classification":null,"sequence":0,"attendees":[],"self_partstat":null,"alarms":[-900],)"
                R"("calendar_color":"#3B82F6","calendar_name":"Work","master_begin_time":"2024-03-18T09:00:00",)"
                R"("master_begin_time_tz":"Europe/Berlin","truncated":false})");
  auto masters = run(listing::list_events(pool, "acc", "2024-03-25T00:00:00.000Z", "2024-04-08T00:00:00.000Z"));
  ASSERT_TRUE(masters);
  EXPECT_EQ(masters->size(), 1u);
}

// Attendee texts are read once each for a listing: rows of different events still carry their own, and the same
// text read again gives the same list.
TEST_F(CalendarListing, EachRowCarriesItsOwnEventsAttendees) {
  storage::EventValues single;
  single.calendar_id = "cal";
  single.account_id = "acc";
  single.uid = "review";
  single.dtstart = "2024-03-26T10:00:00Z";
  single.dtend = "2024-03-26T11:00:00Z";
  ASSERT_TRUE(run(storage::save_event(pool, single)));
  exec(pool, R"(UPDATE events SET attendees_json = '[{"email":"ann@example.org"}]' WHERE uid = 'weekly')");
  exec(pool, R"(UPDATE events SET attendees_json = '[{"email":"bob@example.org"}]' WHERE uid = 'review')");
  const auto rows = instances("2024-03-25T00:00:00.000Z", "2024-03-28T00:00:00.000Z");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row["begin_time"].get<std::string>());
    ASSERT_EQ(row["attendees"].size(), 1u) << row["attendees"].dump();
    EXPECT_EQ(row["attendees"][0]["email"], row["uid"] == "weekly" ? "ann@example.org" : "bob@example.org");
  }
}

// A listing reads each event's attendees and reminders once for all its occurrences; an occurrence an exception
// moved still carries the exception's own, and the series' other occurrences the series'.
TEST_F(CalendarListing, AnExceptionsOccurrenceCarriesItsOwnAttendeesAndReminders) {
  storage::EventValues moved;
  moved.calendar_id = "cal";
  moved.account_id = "acc";
  moved.uid = "weekly-moved";
  moved.summary = "Standup, later";
  moved.dtstart = "2024-03-27T11:00:00";
  moved.dtend = "2024-03-27T11:30:00";
  moved.event_timezone = "Europe/Berlin";
  ASSERT_TRUE(run(storage::save_event(pool, moved)));
  exec(pool, "UPDATE events SET uid = 'weekly', recurrence_id = '2024-03-27T09:00:00', ical_data = 'BEGIN:VEVENT\n"
             "UID:weekly\nRECURRENCE-ID:20240327T090000\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT', "
             R"(attendees_json = '[{"email":"carol@example.org"}]' WHERE uid = 'weekly-moved')");
  exec(pool, R"(UPDATE events SET attendees_json = '[{"email":"ann@example.org"}]' WHERE uid = 'weekly' )"
             "AND recurrence_id IS NULL");
  const auto rows = instances("2024-03-25T00:00:00.000Z", "2024-04-04T00:00:00.000Z");
  ASSERT_EQ(rows.size(), 4u);
  int exceptions = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row["begin_time"].get<std::string>());
    const bool from_exception = !row["exception_event_id"].is_null();
    exceptions += from_exception;
    EXPECT_EQ(row["alarms"].dump(), from_exception ? "[-300]" : "[-900]");
    ASSERT_EQ(row["attendees"].size(), 1u) << row["attendees"].dump();
    EXPECT_EQ(row["attendees"][0]["email"], from_exception ? "carol@example.org" : "ann@example.org");
  }
  EXPECT_EQ(exceptions, 1);
}

// Each row carries its own calendar's colour and name (a colour left unset as an empty text); events of a hidden
// calendar, or of one not synced, are not listed.
TEST_F(CalendarListing, RowsCarryTheirOwnCalendarAndHiddenCalendarsStayOut) {
  exec(pool,
       "INSERT INTO calendars (id, account_id, name, url, color, is_visible, is_sync, created_at, updated_at) VALUES "
       "('home', 'acc', 'Home', '/dav/home/', NULL, 1, 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
       "('hidden', 'acc', 'Hidden', '/dav/hidden/', '#000000', 0, 1, '2024-01-01T00:00:00+00:00', "
       "'2024-01-01T00:00:00+00:00'),"
       "('unsynced', 'acc', 'Unsynced', '/dav/unsynced/', '#111111', 1, 0, '2024-01-01T00:00:00+00:00', "
       "'2024-01-01T00:00:00+00:00')");
  for (const std::string calendar : {"home", "hidden", "unsynced"}) {
    storage::EventValues single;
    single.calendar_id = calendar;
    single.account_id = "acc";
    single.uid = "on-" + calendar;
    single.dtstart = "2024-03-26T10:00:00Z";
    single.dtend = "2024-03-26T11:00:00Z";
    ASSERT_TRUE(run(storage::save_event(pool, single)));
  }
  exec(pool, "UPDATE calendars SET color = '#ABCDEF' WHERE id = 'cal'");
  const auto rows = instances("2024-03-25T00:00:00.000Z", "2024-03-28T00:00:00.000Z");
  std::string seen;
  for (const auto& row : rows) {
    seen += row["uid"].get<std::string>() + " " + row["calendar_id"].get<std::string>() + " " +
            row["calendar_color"].get<std::string>() + " " + row["calendar_name"].get<std::string>() + "\n";
  }
  EXPECT_EQ(seen,
            "weekly cal #ABCDEF Work\n"
            "on-home home  Home\n"
            "weekly cal #ABCDEF Work\n");
}

// The walk over the window meets every account's instances: only the account's own, of events not deleted, are
// listed, in start order, a tie with another account's included; an occurrence whose exception row is gone reads
// as its event, and the same event's rows before and after it still carry their own members.
TEST_F(CalendarListing, OnlyTheAccountsLiveEventsAreListedInStartOrder) {
  ASSERT_TRUE(run(listing::ensure_covered(pool, "acc", "2024-03-25T00:00:00.000Z", "2024-03-28T00:00:00.000Z")));
  storage::EventValues other;
  other.calendar_id = "gcal";
  other.account_id = "gacc";
  other.uid = "other-account";
  other.summary = "Not ours";
  other.dtstart = "2024-03-25T08:00:00Z";
  auto other_id = run(storage::save_event(pool, other));
  ASSERT_TRUE(other_id);
  storage::EventValues gone = other;
  gone.calendar_id = "cal";
  gone.account_id = "acc";
  gone.uid = "deleted";
  gone.summary = "Deleted";
  auto gone_id = run(storage::save_event(pool, gone));
  ASSERT_TRUE(gone_id);
  exec(pool, "UPDATE events SET deleted = 1 WHERE id = '" + *gone_id + "'");
  ASSERT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + weekly_id + "' AND begin_time = "
              "'2024-03-25T08:00:00Z'"),
            "1");
  exec(pool, "INSERT INTO instances (event_id, begin_time, end_time, exception_event_id, recurrence_id) VALUES "
             "('" + *other_id + "', '2024-03-25T08:00:00Z', '2024-03-25T09:00:00Z', NULL, NULL), "
             "('" + *gone_id + "', '2024-03-25T07:00:00Z', '2024-03-25T09:00:00Z', NULL, NULL), "
             "('" + weekly_id + "', '2024-03-26T12:00:00Z', '2024-03-26T12:30:00Z', 'lost-exception', "
             "'2024-03-26T09:00:00')");
  auto listed = run(listing::list_event_instances_text(pool, "acc", "2024-03-25T00:00:00Z", "2024-03-28T00:00:00Z"));
  ASSERT_TRUE(listed) << listed.error();
  const auto rows = nlohmann::ordered_json::parse(*listed);
  std::string seen;
  for (const auto& row : rows) {
    seen += row["begin_time"].get<std::string>() + " " + row["uid"].get<std::string>() + " " +
            row["summary"].get<std::string>() + " " + row["exception_event_id"].dump() + " " +
            row["alarms"].dump() + "\n";
  }
  EXPECT_EQ(seen,
            "2024-03-25T08:00:00Z weekly Standup null [-900]\n"
            "2024-03-26T12:00:00Z weekly Standup \"lost-exception\" [-900]\n"
            "2024-03-27T08:00:00Z weekly Standup null [-900]\n");
}

TEST_F(CalendarListing, GrowsTheWindowOnceAndClipsFarRequests) {
  instances("2024-05-01T00:00:00.000Z", "2024-06-01T00:00:00.000Z");
  // The default window (now ± 6 months) joined with the request widened by 6 months.
  EXPECT_EQ(calendar::coverage::expansion_range_for("acc").to_ical(),
            std::make_pair(std::string("2023-09-20T00:00:00Z"), std::string("2024-12-01T00:00:00Z")));
  const auto ids = q("SELECT group_concat(id) FROM instances");
  instances("2024-05-01T00:00:00.000Z", "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(q("SELECT group_concat(id) FROM instances"), ids);  // covered: nothing rewritten
  // Three years ahead: the union would pass 48 months, so 24 months either side of the request's middle.
  instances("2027-05-01T00:00:00.000Z", "2027-05-03T00:00:00.000Z");
  EXPECT_EQ(calendar::coverage::expansion_range_for("acc").to_ical(),
            std::make_pair(std::string("2025-05-02T00:00:00Z"), std::string("2027-11-03T00:00:00Z")));
}

TEST_F(CalendarListing, UnreadableRangesAndOtherAccounts) {
  const auto rows = instances("yesterday", "2024-04-08T00:00:00.000Z");
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances"), "0");  // nothing expanded
  auto other = run(listing::list_event_instances_text(pool, "nobody", "2024-03-25T00:00:00Z", "2024-04-08T00:00:00Z"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "[]");
  // A reversed range grows the window for the swapped range; the query binds the texts as received.
  EXPECT_EQ(instances("2024-04-08T00:00:00.000Z", "2024-03-25T00:00:00.000Z").size(), 0u);
  EXPECT_GT(std::stoi(q("SELECT COUNT(*) FROM instances")), 0);
}

// Whatever figures the planner holds (none, taken on the empty store, taken on a few rows), the listing walks the
// instances by start time through the covering window index and looks each listed event up by its key. A plan that
// starts from the account's events reads every stored instance of each: 0.8 s for a month of a busy account.
TEST_F(CalendarListing, ListingPlanWalksTheWindowIndexWhateverTheStatistics) {
  enum class Figures { none, taken_empty, taken_on_a_few };
  auto plan_of = [&](db::Connection& conn, std::string_view sql) {
    auto plan = conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(plan) << plan.error().text();
    std::vector<std::string> lines;
    while (plan && *plan->step()) lines.push_back(plan->column_text(3));
    return lines;
  };
  for (auto figures : {Figures::none, Figures::taken_empty, Figures::taken_on_a_few}) {
    SCOPED_TRACE(static_cast<int>(figures));
    exec(pool, "ANALYZE; DELETE FROM sqlite_stat1");
    if (figures == Figures::taken_empty) {
      exec(pool, "DELETE FROM instances; ANALYZE");
    } else if (figures == Figures::taken_on_a_few) {
      instances("2024-03-25T00:00:00.000Z", "2024-04-08T00:00:00.000Z");
      exec(pool, "ANALYZE");
    }
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().exec("ANALYZE sqlite_schema"));  // this connection reads the figures just written
    const auto walk = plan_of(conn->get(), listing::instance_window_statement());
    ASSERT_EQ(walk.size(), 1u);
    // Bounded on both sides: the starts walked begin at the window's start less the account's longest instance;
    // the index gives the start order (no sorting) and every column read (no table row).
    EXPECT_EQ(walk.front(), "SEARCH i USING COVERING INDEX idx_instances_window (begin_time>? AND begin_time<?)");
    const auto event = plan_of(conn->get(), listing::occurrence_event_statement());
    std::string all;
    for (const auto& line : event) all += line + "\n";
    EXPECT_EQ(all,
              "SEARCH e USING INDEX sqlite_autoindex_events_1 (id=?)\n"
              "SEARCH ex USING INDEX sqlite_autoindex_events_1 (id=?) LEFT-JOIN\n")
        << all;
  }
}

// An instance that began long before the range still meets it: the walk over the starts reaches back by the
// account's longest instance (and two days), not by a fixed span; times it cannot read leave it unbounded.
TEST_F(CalendarListing, TheStartsWalkedReachBackByTheLongestInstance) {
  storage::EventValues trip;
  trip.calendar_id = "cal";
  trip.account_id = "acc";
  trip.uid = "trip";
  trip.summary = "Trip";
  trip.dtstart = "2024-03-20T10:00:00";
  trip.dtend = "2024-04-02T10:00:00";
  trip.event_timezone = "UTC";
  ASSERT_TRUE(run(storage::save_event(pool, trip)));
  const auto rows = instances("2024-03-30T00:00:00.000Z", "2024-03-31T00:00:00.000Z");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["uid"], "trip");
  EXPECT_EQ(rows[0]["begin_time"], "2024-03-20T10:00:00Z");

  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  auto bound = [&](std::string_view account, std::string_view start) {
    auto lower = listing::instance_starts_lower_bound(conn->get(), account, start);
    EXPECT_TRUE(lower) << lower.error().text();
    return lower ? *lower : std::string("?");
  };
  EXPECT_EQ(bound("acc", "2024-03-30T00:00:00.000Z"), "2024-03-15");  // 13 days and two more
  EXPECT_EQ(bound("acc", "yesterday"), "");
  EXPECT_EQ(bound("nobody", "2024-03-30T00:00:00.000Z"), "");
  ASSERT_TRUE(conn->get().exec("INSERT INTO instances (event_id, begin_time, end_time) VALUES ('" + weekly_id +
                               "', 'soon', 'later')"));
  EXPECT_EQ(bound("acc", "2024-03-30T00:00:00.000Z"), "");
}

// The listing's text is the serialiser's: each kind of value, and texts it escapes or mends, written both ways.
TEST(CalendarListingText, WritesWhatTheSerialiserWrites) {
  const std::vector<std::string> texts = {"",        "plain",          "say \"hi\"",    "back\\slash", "tab\tand\nline",
                                          "\x01\x1f", "\x7f",           "한국어 일정",    "bad \xff byte", "cut \xe2\x82",
                                          "ok é",    "surrogate \xed\xa0\x80"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string written;
    {
      calendar::listing_text::ObjectWriter object(written);
      object.text("t", text);
      object.null("n");
      object.text("s", text);
      object.integer("i", -9'007'199'254'740'993);
      object.integer("z", 0);
      object.boolean("b", false);
      object.raw("a", calendar::listing_text::integers_text({-900, 0, 300}));
    }
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["t"] = text;
    document["n"] = nullptr;
    document["s"] = text;
    document["i"] = std::int64_t{-9'007'199'254'740'993};
    document["z"] = 0;
    document["b"] = false;
    document["a"] = std::vector<std::int64_t>{-900, 0, 300};
    EXPECT_EQ(written, document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  EXPECT_EQ(calendar::listing_text::integers_text({}), "[]");
}

// A day view lists the events of the viewer's own day: an all-day event is that day's from local midnight to local
// midnight and a floating time is the viewer's wall time, while UTC instants stay where they are. The bounds are
// the local day's midnights as the web page writes them (with milliseconds); the expected names are counted by
// hand from the zones' offsets on 6 March 2024 (UTC+0, +9, -8, +1, +14, -12).
TEST_F(CalendarListing, ADayViewListsThatDayInEveryZone) {
  save_single("allday-05", "2024-03-05", "2024-03-06", true);
  save_single("allday-06", "2024-03-06", "2024-03-07", true);
  save_single("allday-07", "2024-03-07", "2024-03-08", true);
  save_single("floating-late", "2024-03-06T23:30:00", "2024-03-06T23:45:00", false);
  save_single("floating-next", "2024-03-07T00:30:00", "2024-03-07T01:00:00", false);
  save_single("utc-noon", "2024-03-06T12:00:00Z", "2024-03-06T12:30:00Z", false);
  save_single("utc-evening", "2024-03-06T20:00:00Z", "2024-03-06T20:30:00Z", false);
  struct Case {
    const char* zone;
    const char* start;
    const char* end;
    const char* listed;
  };
  const Case cases[] = {
      {"UTC", "2024-03-06T00:00:00.000Z", "2024-03-07T00:00:00.000Z",
       "allday-06 floating-late utc-evening utc-noon"},
      {"Asia/Seoul", "2024-03-05T15:00:00.000Z", "2024-03-06T15:00:00.000Z", "allday-06 floating-late utc-noon"},
      {"America/Los_Angeles", "2024-03-06T08:00:00.000Z", "2024-03-07T08:00:00.000Z",
       "allday-06 floating-late utc-evening utc-noon"},
      {"Europe/Berlin", "2024-03-05T23:00:00.000Z", "2024-03-06T23:00:00.000Z",
       "allday-06 floating-late utc-evening utc-noon"},
      // The zones furthest from UTC, 14 hours ahead and 12 behind.
      {"Pacific/Kiritimati", "2024-03-05T10:00:00.000Z", "2024-03-06T10:00:00.000Z", "allday-06 floating-late"},
      {"Etc/GMT+12", "2024-03-06T12:00:00.000Z", "2024-03-07T12:00:00.000Z",
       "allday-06 floating-late utc-evening utc-noon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    calendar::tz::set_local_zone(calendar::tz::find(c.zone));
    std::vector<std::string> uids;
    for (const auto& row : instances(c.start, c.end))
      if (row["uid"] != "weekly") uids.push_back(row["uid"].get<std::string>());
    std::sort(uids.begin(), uids.end());
    std::string listed;
    for (const auto& uid : uids) listed += (listed.empty() ? "" : " ") + uid;
    EXPECT_EQ(listed, c.listed);
    // The masters touching the day are the same events.
    auto masters = run(listing::list_events(pool, "acc", c.start, c.end));
    ASSERT_TRUE(masters) << masters.error();
    std::vector<std::string> master_uids;
    for (const auto& e : *masters)
      if (e.uid != "weekly") master_uids.push_back(e.uid);
    std::sort(master_uids.begin(), master_uids.end());
    EXPECT_EQ(master_uids, uids);
  }
}

// The bounds are instants whatever their text: with or without milliseconds, an occurrence that ends exactly at the
// start is not listed, one that begins exactly at the end is not either, and one that ends a second later is.
TEST_F(CalendarListing, BoundsWithAndWithoutMillisecondsMeanTheSameInstants) {
  save_single("ends-at-start", "2024-03-05T22:00:00Z", "2024-03-06T00:00:00Z", false);
  save_single("ends-after-start", "2024-03-05T22:00:00Z", "2024-03-06T00:00:01Z", false);
  save_single("begins-at-end", "2024-03-07T00:00:00Z", "2024-03-07T01:00:00Z", false);
  save_single("no-length-at-start", "2024-03-06T00:00:00Z", "2024-03-06T00:00:00Z", false);
  save_single("offset-text", "2024-03-06T09:30:00+09:00", "2024-03-06T10:00:00+09:00", false);
  for (const auto& [start, end] : {std::pair{"2024-03-06T00:00:00.000Z", "2024-03-07T00:00:00.000Z"},
                                   std::pair{"2024-03-06T00:00:00Z", "2024-03-07T00:00:00Z"},
                                   std::pair{"2024-03-06T09:00:00+09:00", "2024-03-07T09:00:00+09:00"}}) {
    SCOPED_TRACE(start);
    std::vector<std::string> uids;
    for (const auto& row : instances(start, end))
      if (row["uid"] != "weekly") uids.push_back(row["uid"].get<std::string>());
    EXPECT_EQ(uids, (std::vector<std::string>{"ends-after-start", "no-length-at-start", "offset-text"}));
  }
}

TEST_F(CalendarListing, InstanceTimeReaders) {
  EXPECT_EQ(listing::parse_instance_ts_in("2024-03-10").value(), sys_days{2024y / 3 / 10});
  EXPECT_EQ(listing::parse_local_lenient_ts_in("2024-03-10").value(), sys_days{2024y / 3 / 9} + hours{15});
  EXPECT_EQ(listing::parse_instance_ts_in("2024-03-10T09:00:00").value(), sys_days{2024y / 3 / 10});
  calendar::tz::set_local_zone(calendar::tz::find("America/Los_Angeles"));
  const auto gap = listing::parse_instance_ts_in("2024-03-10T02:30:00");
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "instance 시각 파싱 실패 '2024-03-10T02:30:00': DST gap");
  EXPECT_FALSE(listing::parse_instance_ts_in("soon"));
}

// A floating series is the viewer's wall time: read in the local zone, named by that wall time, and read again
// when the local zone changes (the window stays covered otherwise).
TEST_F(CalendarListing, AFloatingSeriesFollowsTheLocalZone) {
  save_series("floating", "2024-03-25T09:30:00", "2024-03-25T10:00:00", std::nullopt, "FREQ=DAILY");
  auto seoul = instances("2024-03-26T00:00:00Z", "2024-03-28T00:00:00Z");
  EXPECT_EQ(begins_of(seoul, "floating"), "2024-03-26T00:30:00Z,2024-03-27T00:30:00Z");
  for (const auto& row : seoul)
    if (row["uid"] == "floating") {
      EXPECT_EQ(row["recurrence_id"].get<std::string>().substr(10), "T09:30:00");
    }
  calendar::tz::set_local_zone(calendar::tz::find("America/Los_Angeles"));
  auto los_angeles = instances("2024-03-26T00:00:00Z", "2024-03-28T00:00:00Z");
  EXPECT_EQ(begins_of(los_angeles, "floating"), "2024-03-26T16:30:00Z,2024-03-27T16:30:00Z");
}

// An occurrence in a spring-forward gap is shown after the gap but keeps the time the rule named: an exception
// another client wrote for that time replaces it, and one that cancels it removes it.
TEST_F(CalendarListing, AnOccurrenceInTheSpringGapKeepsItsException) {
  save_series("gap", "2024-03-08T02:30:00", "2024-03-08T03:00:00", "America/New_York", "FREQ=DAILY;COUNT=5");
  save_series("gap", "2024-03-10T11:00:00", "2024-03-10T11:30:00", "America/New_York", "", "2024-03-10T02:30:00");
  save_series("gap-cancelled", "2024-03-08T02:30:00", "2024-03-08T03:00:00", "America/New_York", "FREQ=DAILY;COUNT=5");
  const auto cancelled = save_series("gap-cancelled", "2024-03-10T02:30:00", "2024-03-10T03:00:00", "America/New_York",
                                     "", "2024-03-10T02:30:00");
  exec(pool, "UPDATE events SET status = 'CANCELLED' WHERE id = '" + cancelled + "'");
  const auto rows = instances("2024-03-09T00:00:00Z", "2024-03-12T00:00:00Z");
  EXPECT_EQ(begins_of(rows, "gap"), "2024-03-09T07:30:00Z,2024-03-10T15:00:00Z,2024-03-11T06:30:00Z");
  EXPECT_EQ(begins_of(rows, "gap-cancelled"), "2024-03-09T07:30:00Z,2024-03-11T06:30:00Z");
}

// A dense series started years before lists a day's occurrences whole, in a window far from its start and past
// the point where the window's own expansion was cut. One with more occurrences in the range than one listing
// holds lists its first ones, marked, beside the others listed whole; a range wider than one window lists what
// the window holds, every series in it marked.
TEST_F(CalendarListing, ADenseSeriesListsADayWholeOrItsFirstOccurrencesMarked) {
  save_series("minutely", "2025-03-01T00:00:00Z", "2025-03-01T00:01:00Z", std::nullopt, "FREQ=MINUTELY;COUNT=2000000000");
  for (const char* day : {"2030-01-01", "2029-11-20", "2025-06-10"}) {
    SCOPED_TRACE(day);
    auto rows = answered(std::string(day) + "T00:00:00Z", std::string(day) + "T23:59:59Z");
    ASSERT_TRUE(rows) << rows.error();
    std::size_t minutely = 0;
    for (const auto& row : rows_in(*rows)) {
      if (row["uid"] != "minutely") continue;
      EXPECT_EQ(row["begin_time"].get<std::string>().substr(0, 10), day);
      EXPECT_FALSE(row["truncated"].get<bool>());
      ++minutely;
    }
    EXPECT_EQ(minutely, 1440u);
  }
  save_series("secondly", "2025-03-01T00:00:00Z", "2025-03-01T00:00:01Z", std::nullopt, "FREQ=SECONDLY");
  save_single("lunch", "2030-01-01T12:00:00Z", "2030-01-01T13:00:00Z", false);
  auto day = answered("2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z");
  ASSERT_TRUE(day) << day.error();
  std::map<std::string, std::size_t> listed;
  for (const auto& row : rows_in(*day)) {
    const std::string uid = row["uid"];
    ++listed[uid];
    EXPECT_EQ(row["truncated"].get<bool>(), uid == "secondly") << row.dump();
  }
  EXPECT_EQ(listed["minutely"], 1440u);
  EXPECT_EQ(listed["lunch"], 1u);
  EXPECT_GT(listed["secondly"], 700u);  // the day's first ones: one a second from midnight on
  EXPECT_LT(listed["secondly"], 86'400u);
  // Each lasts its second, so the one at midnight runs into the day: from it on.
  EXPECT_EQ(begins_of(*day, "secondly").substr(0, 20), "2030-01-01T00:00:00Z");
  for (const auto& row : rows_in(*day)) EXPECT_GT(row["end_time"].get<std::string>(), row["begin_time"].get<std::string>());

  save_single("far", "2090-05-01T12:00:00Z", "2090-05-01T13:00:00Z", false);
  auto century = answered("2024-03-01T00:00:00Z", "2124-03-01T00:00:00Z");
  ASSERT_TRUE(century) << century.error();
  listed.clear();
  for (const auto& row : rows_in(*century)) {
    const bool series = !row["rrule"].is_null();
    EXPECT_EQ(row["truncated"].get<bool>(), series) << row.dump();
    ++listed[row["uid"].get<std::string>()];
  }
  // Every single event of the range, the ones past the window too.
  EXPECT_EQ(listed["lunch"], 1u);
  EXPECT_EQ(listed["far"], 1u);
  // The series from the window the century got, the 48 months from its start: the weekly one from its first week
  // to the window's end, each dense one its first occurrences, their share of the answer.
  EXPECT_EQ(begins_of(*century, "weekly").substr(0, 20), "2024-03-18T08:00:00Z");
  EXPECT_LT(begins_of(*century, "weekly").substr(begins_of(*century, "weekly").size() - 20), "2028-03-02");
  EXPECT_EQ(begins_of(*century, "minutely").substr(0, 20), "2025-03-01T00:00:00Z");
  EXPECT_EQ(begins_of(*century, "secondly").substr(0, 20), "2025-03-01T00:00:00Z");
  EXPECT_EQ(listed["minutely"], 2000u);
  EXPECT_EQ(listed["secondly"], 2000u);
  // Each series named after the rows, with where its rows stop: the weekly one at its first occurrence after the
  // window (Wednesday 1 March 2028, 09:00 in Berlin, UTC+1), each dense one a second after its last listed start.
  const auto marks = marks_in(*century);
  EXPECT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks.at("weekly"), "2028-03-01T08:00:00Z");
  const auto last_minutely = begins_of(*century, "minutely").substr(begins_of(*century, "minutely").size() - 20);
  EXPECT_EQ(last_minutely, "2025-03-02T09:19:00Z");
  EXPECT_EQ(marks.at("minutely"), "2025-03-02T09:19:01Z");
}

// A listing of months or years beside a dense series answers with every ordinary occurrence of the range and a
// bounded number of the dense series' (marked), whatever the range's length; so does the week inside it.
TEST_F(CalendarListing, ADenseSeriesKeepsItsShareOfAnyListingAndTheRestIsListedWhole) {
  save_series("secondly", "2025-03-01T00:00:00Z", "2025-03-01T00:30:00Z", std::nullopt, "FREQ=SECONDLY");
  for (int month = 1; month <= 12; ++month) {
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2026-%02d-15T10:00:00Z", month);
    std::snprintf(end, sizeof end, "2026-%02d-15T11:00:00Z", month);
    save_single("single-" + std::to_string(month), start, end, false);
  }
  const struct {
    const char* start;
    const char* end;
    std::size_t singles, weekly;
  } cases[] = {
      {"2026-01-01T00:00:00.000Z", "2027-01-01T00:00:00.000Z", 12, 104},
      {"2026-05-01T00:00:00.000Z", "2026-07-01T00:00:00.000Z", 2, 17},
      {"2026-06-08T00:00:00.000Z", "2026-06-15T00:00:00.000Z", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto listed_text = run(listing::covered_instances_text(pool, "acc", c.start, c.end));
    ASSERT_TRUE(listed_text) << listed_text.error();
    const auto answer = nlohmann::ordered_json::parse(*listed_text);
    const auto rows = rows_in(answer);
    std::map<std::string, std::size_t> listed;
    for (const auto& row : rows) {
      const std::string uid = row["uid"];
      ++listed[uid.starts_with("single-") ? "single" : uid];
      EXPECT_EQ(row["truncated"].get<bool>(), uid == "secondly") << row.dump();
    }
    EXPECT_EQ(listed["single"], c.singles);
    EXPECT_EQ(listed["weekly"], c.weekly);
    // The first ones of its share, from the 30 minutes before the range on: those still running at its start.
    EXPECT_GT(listed["secondly"], 1990u);
    EXPECT_LE(listed["secondly"], 2000u);
    for (const auto& row : rows) {
      if (row["uid"] != "secondly") continue;
      EXPECT_LT(row["begin_time"].get<std::string>(), c.start);
      EXPECT_GT(row["end_time"].get<std::string>(), std::string(c.start).substr(0, 19));
      break;
    }
    EXPECT_LT(listed_text->size(), std::size_t{2} << 20);
  }
}

TEST_F(CalendarListing, ListingEventsFindsADenseSeriesInAnyRange) {
  save_series("minutely", "2025-03-01T00:00:00Z", "2025-03-01T00:01:00Z", std::nullopt,
              "FREQ=MINUTELY;COUNT=2000000000");
  save_series("secondly", "2025-03-01T00:00:00Z", "2025-03-01T00:30:00Z", std::nullopt, "FREQ=SECONDLY");
  save_single("lunch", "2030-01-01T12:00:00Z", "2030-01-01T13:00:00Z", false);
  // No listing of instances came first: the masters are found from the ranges' own occurrences.
  const struct {
    const char* start;
    const char* end;
    std::set<std::string> uids;
  } cases[] = {
      {"2030-01-01T00:00:00.000Z", "2030-01-01T23:59:59.000Z", {"minutely", "secondly", "lunch"}},
      {"2031-07-04T10:00:00.000Z", "2031-07-04T10:00:01.000Z", {"minutely", "secondly"}},
      {"2024-03-20T00:00:00.000Z", "2024-03-21T00:00:00.000Z", {"weekly"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto masters = run(listing::list_events(pool, "acc", c.start, c.end));
    ASSERT_TRUE(masters) << masters.error();
    std::set<std::string> uids;
    for (const auto& event : *masters) uids.insert(event.uid);
    EXPECT_EQ(uids, c.uids);
  }
}

// Series that the coverage window holds whole but that would fill an answer many times over (three of one
// 10-minute occurrence every 20 minutes: 26,280 a year each) share its bound: a year and two months answer well
// under a tenth of a frame, with every single event, each series' first occurrences without a gap, and a mark
// naming it with where its rows stop (the start of its first occurrence left out).
TEST_F(CalendarListing, SeriesShareTheAnswerAndEachNamesWhereItsRowsStop) {
  storage::set_clock([] { return sys_days{2027y / 1 / 1}; });
  for (const char* minute : {"00", "05", "10"})
    save_series(std::string("every-20-") + minute, std::string("2026-01-01T00:") + minute + ":00Z",
                std::string("2026-01-01T00:") + minute + ":00Z", std::nullopt, "FREQ=MINUTELY;INTERVAL=20");
  exec(pool, "UPDATE events SET dtend = NULL, duration = 'PT10M' WHERE uid LIKE 'every-20-%'");
  for (int month = 1; month <= 12; ++month) {
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2027-%02d-15T10:00:00Z", month);
    std::snprintf(end, sizeof end, "2027-%02d-15T11:00:00Z", month);
    save_single("single-" + std::to_string(month), start, end, false);
  }
  const struct {
    const char* start;
    const char* end;
    std::size_t singles;
  } cases[] = {
      {"2027-01-01T00:00:00.000Z", "2028-01-01T00:00:00.000Z", 12},
      {"2027-05-01T00:00:00.000Z", "2027-07-01T00:00:00.000Z", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto text = run(listing::covered_instances_text(pool, "acc", c.start, c.end));
    ASSERT_TRUE(text) << text.error();
    EXPECT_LT(text->size(), std::size_t{40} * 1024 * 1024 / 10);
    const auto answer = nlohmann::ordered_json::parse(*text);
    EXPECT_EQ(q("SELECT COUNT(*) FROM instances i JOIN events e ON e.id = i.event_id WHERE e.uid = 'every-20-00' AND "
                "i.begin_time >= '2027-01-01' AND i.begin_time < '2028-01-01'"),
              "26280")
        << "the premise: the window holds the series whole";
    std::size_t singles = 0;
    for (const auto& row : rows_in(answer)) singles += row["uid"].get<std::string>().starts_with("single-");
    EXPECT_EQ(singles, c.singles);
    const auto marks = marks_in(answer);
    ASSERT_EQ(marks.size(), 3u);
    for (const char* minute : {"00", "05", "10"}) {
      const std::string uid = std::string("every-20-") + minute;
      SCOPED_TRACE(uid);
      // Its rows: one every 20 minutes from the range's start, up to the mark's stop.
      const std::string begins = begins_of(answer, uid);
      ASSERT_FALSE(begins.empty());
      const std::size_t rows = (begins.size() + 1) / 21;
      EXPECT_GT(rows, 500u);
      EXPECT_EQ(begins.substr(0, 20), std::string(c.start).substr(0, 14) + minute + ":00Z");
      const auto first = *calendar::storage::parse_utc_ts(begins.substr(0, 20));
      const auto stop = *calendar::storage::parse_utc_ts(marks.at(uid));
      EXPECT_EQ(stop - first, minutes{20} * rows);
      for (const auto& row : rows_in(answer))
        if (row["uid"] == uid) {
          EXPECT_TRUE(row["truncated"].get<bool>());
        }
    }
    for (const auto& row : rows_in(answer)) {
      if (row["uid"] == "weekly" || row["uid"].get<std::string>().starts_with("single-")) {
        EXPECT_FALSE(row["truncated"].get<bool>()) << row.dump();
      }
    }
  }
}

// A range wider than one window lists its single events and, of the series, what the window holds: every series
// with an occurrence in the range is there, by its rows or by a mark of where they stop (its first occurrence after
// the window, so that reading on from there lists it at once), and so is its master in the event listing; a series
// whose occurrences all lie outside the range is in neither.
TEST_F(CalendarListing, ARangeWiderThanAWindowNamesEverySeriesWithAnOccurrenceInIt) {
  save_series("late", "2035-06-04T09:00:00Z", "2035-06-04T10:00:00Z", std::nullopt, "FREQ=WEEKLY;COUNT=20");
  save_series("span", "2021-06-01T09:00:00Z", "2021-06-01T09:30:00Z", std::nullopt, "FREQ=DAILY;COUNT=1000");
  save_series("ended", "2005-01-03T09:00:00Z", "2005-01-03T10:00:00Z", std::nullopt, "FREQ=DAILY;UNTIL=20100101T000000Z");
  save_series("old", "1990-01-01T09:00:00Z", "1990-01-01T10:00:00Z", std::nullopt, "FREQ=DAILY;COUNT=3");
  save_single("single-2022", "2022-05-01T10:00:00Z", "2022-05-01T11:00:00Z", false);
  save_single("single-2039", "2039-05-01T10:00:00Z", "2039-05-01T11:00:00Z", false);
  const struct {
    const char* start;
    const char* end;
    std::set<std::string> listed;                 // by their rows
    std::map<std::string, std::string> marks;     // where their rows stop
  } cases[] = {
      // The window is 2020 to 2023. "weekly" begins on Monday 18 March 2024 at 09:00 in Berlin (UTC+1 until the
      // 31st), "span" daily from 1 June 2021 to 25 February 2024 (its 1,000th).
      {"2020-01-01T00:00:00.000Z", "2040-01-01T00:00:00.000Z", {"span", "single-2022", "single-2039"},
       {{"weekly", "2024-03-18T08:00:00Z"}, {"late", "2035-06-04T09:00:00Z"}, {"span", "2024-01-01T09:00:00Z"}}},
      // The window is 2000 to 2003: every series begins after it.
      {"2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", {"single-2022", "single-2039"},
       {{"weekly", "2024-03-18T08:00:00Z"}, {"late", "2035-06-04T09:00:00Z"}, {"ended", "2005-01-03T09:00:00Z"},
        {"span", "2021-06-01T09:00:00Z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto answer = answered(c.start, c.end);
    ASSERT_TRUE(answer) << answer.error();
    std::set<std::string> listed;
    for (const auto& row : rows_in(*answer)) listed.insert(row["uid"].get<std::string>());
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(marks_in(*answer), c.marks);
    // The rows of a series cut at the window's end stop before it.
    for (const auto& row : rows_in(*answer))
      if (row["uid"] == "span") {
        EXPECT_LT(row["begin_time"].get<std::string>(), "2024-01-01");
      }
    auto masters = run(listing::list_events(pool, "acc", c.start, c.end));
    ASSERT_TRUE(masters) << masters.error();
    std::set<std::string> uids;
    for (const auto& event : *masters) uids.insert(event.uid);
    std::set<std::string> named = c.listed;
    for (const auto& [uid, stop] : c.marks) named.insert(uid);
    EXPECT_EQ(uids, named);
    EXPECT_TRUE(std::is_sorted(masters->begin(), masters->end(),
                               [](const auto& a, const auto& b) { return a.dtstart < b.dtstart; }));
    // Reading on from where a mark says its series stops lists that series' next occurrence first.
    for (const auto& [uid, stop] : c.marks) {
      SCOPED_TRACE(uid);
      auto next = answered(stop, c.end);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(begins_of(rows_in(*next), uid).substr(0, 20), stop);
    }
  }
}

// However many single events a range holds, the answer stays within its bound: the events without a mark of their
// own fill it in begin order and stop together at one mark, from whose `rows_end` reading on lists the rest. Two
// single events begin at each hour, so a stop between two of the same begin shows; the weekly series, listed
// whole within its share, stops with them.
TEST_F(CalendarListing, SingleEventsPastTheAnswersBoundStopAtOneMarkAndReadOnWhole) {
  constexpr std::size_t kBound = 32 * 1024;
  std::vector<std::string> made;
  for (int hour = 0; hour < 150; ++hour) {
    const auto at = sys_days{2024y / 4 / 1} + hours{hour};
    for (const char* half : {"a", "b"}) {
      const std::string uid = "single-" + std::to_string(hour) + half;
      save_single(uid, storage::format_utc_z(at), storage::format_utc_z(at + minutes{30}), false);
      made.push_back(uid);
    }
  }
  setenv("BRIMLET_LISTING_ANSWER_BYTES", std::to_string(kBound).c_str(), 1);
  const std::string end = "2024-04-08T00:00:00.000Z";
  std::string from = "2024-04-01T00:00:00.000Z";
  std::vector<std::string> singles, weekly;
  int pages = 0;
  for (; pages < 50; ++pages) {
    auto text = run(listing::covered_instances_text(pool, "acc", from, end));
    ASSERT_TRUE(text) << text.error();
    EXPECT_LE(text->size(), kBound);
    const auto answer = nlohmann::ordered_json::parse(*text);
    std::optional<std::string> stop;
    for (const auto& element : answer) {
      if (element.contains("instance_id")) {
        const std::string uid = element["uid"];
        (uid == "weekly" ? weekly : singles).push_back(uid + "@" + element["begin_time"].get<std::string>());
        EXPECT_FALSE(element["truncated"].get<bool>());
        continue;
      }
      ASSERT_TRUE(element.value("single_events", false)) << element.dump();
      ASSERT_FALSE(stop) << "two marks of where the single events stop";
      stop = element["rows_end"].get<std::string>();
    }
    if (!stop) break;
    // Every row listed begins before the stop; the next page begins there.
    for (const auto& element : rows_in(answer)) EXPECT_LT(element["begin_time"].get<std::string>(), *stop);
    from = *stop;
  }
  unsetenv("BRIMLET_LISTING_ANSWER_BYTES");
  EXPECT_GT(pages, 4);
  // Each single event once, in begin order across the pages (two of one begin in either order).
  std::vector<std::string> begins, uids;
  for (const auto& row : singles) {
    begins.push_back(row.substr(row.find('@') + 1));
    uids.push_back(row.substr(0, row.find('@')));
  }
  EXPECT_TRUE(std::is_sorted(begins.begin(), begins.end()));
  std::sort(uids.begin(), uids.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(uids, made);
  // Monday 1 and Wednesday 3 April, at 09:00 in Berlin (UTC+2 from 31 March): 07:00 UTC.
  EXPECT_EQ(weekly, (std::vector<std::string>{"weekly@2024-04-01T07:00:00Z", "weekly@2024-04-03T07:00:00Z"}));
  // Without the setting the same range answers whole, with no mark.
  auto whole = answered("2024-04-01T00:00:00.000Z", end);
  ASSERT_TRUE(whole);
  EXPECT_EQ(rows_in(*whole).size(), made.size() + 2);
  EXPECT_TRUE(marks_in(*whole).empty());
}

}  // namespace
}  // namespace brimlet::test

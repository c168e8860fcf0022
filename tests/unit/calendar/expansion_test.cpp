// Whole-account and single-event expansion into `instances`, with exceptions, cancellations and the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rt/runtime.h"

#include "calendar/coverage.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/tz/zone.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
namespace recurrence = calendar::recurrence;
using namespace std::chrono;

constexpr const char* kStart = "2024-03-25T00:00:00Z";
constexpr const char* kEnd = "2024-04-08T00:00:00Z";

class CalendarExpansion : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
  }
  void TearDown() override {
    calendar::tz::set_local_zone(std::nullopt);
    storage::set_clock({});
  }
  std::string save(storage::EventValues v, std::optional<std::string> recurrence_id = std::nullopt) {
    v.calendar_id = "cal";
    v.account_id = "acc";
    auto id = run(storage::save_event_with_recurrence(pool, std::move(v), std::move(recurrence_id), std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  std::string rows(const std::string& event_id) {
    return q("SELECT COALESCE(group_concat(r, ' | '), '') FROM (SELECT begin_time || ' ' || end_time || ' ' || "
             "COALESCE(exception_event_id, '-') || ' ' || COALESCE(recurrence_id, '-') AS r FROM instances WHERE "
             "event_id = '" + event_id + "' ORDER BY begin_time)");
  }
  // The seeded account of the calendar view: a weekly series across Berlin's change, a daily all-day series,
  // an excluded date, a moved and a cancelled exception, and a single event.
  void seed() {
    storage::EventValues weekly;
    weekly.uid = "weekly";
    weekly.summary = "Standup";
    weekly.dtstart = "2024-03-18T09:00:00";
    weekly.dtend = "2024-03-18T09:30:00";
    weekly.event_timezone = "Europe/Berlin";
    weekly.rrule = "FREQ=WEEKLY;BYDAY=MO,WE";
    weekly.exdate = "2024-03-25T09:00:00";
    weekly_id = save(weekly);
    storage::EventValues moved = weekly;
    moved.rrule.reset();
    moved.exdate.reset();
    moved.summary = "Standup (moved)";
    moved.dtstart = "2024-04-01T11:00:00";
    moved.dtend = "2024-04-01T11:30:00";
    moved_id = save(moved, "2024-04-01T09:00:00");
    storage::EventValues cancelled = moved;
    cancelled.status = "Cancelled";
    cancelled.dtstart = "2024-04-03T09:00:00";
    cancelled.dtend = "2024-04-03T09:30:00";
    save(cancelled, "2024-04-03T09:00:00");
    storage::EventValues daily;
    daily.uid = "daily";
    daily.dtstart = "2024-04-06";
    daily.dtend = "2024-04-07";
    daily.all_day = true;
    daily.rrule = "FREQ=DAILY";
    daily_id = save(daily);
    storage::EventValues single;
    single.uid = "single";
    single.dtstart = "2021-03-05";
    single.dtend = "2021-03-06";
    single.all_day = true;
    single_id = save(single);
  }
  std::string weekly_id, moved_id, daily_id, single_id;
};

TEST_F(CalendarExpansion, TheSeededAccountExpandsAsTheCalendarViewShowsIt) {
  seed();
  auto total = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false));
  ASSERT_TRUE(total) << total.error();
  // 08:00Z before the change, 07:00Z after; the 25th excluded, the 1st moved, the 3rd cancelled.
  EXPECT_EQ(rows(weekly_id),
            "2024-03-27T08:00:00Z 2024-03-27T08:30:00Z - 2024-03-27T09:00:00 | "
            "2024-04-01T09:00:00Z 2024-04-01T09:30:00Z " + moved_id + " 2024-04-01T09:00:00");
  // All-day at Seoul midnight (15:00Z the day before), its date as the recurrence id; the 8th begins in Seoul
  // before the window ends.
  EXPECT_EQ(rows(daily_id),
            "2024-04-05T15:00:00Z 2024-04-06T15:00:00Z - 2024-04-06 | 2024-04-06T15:00:00Z 2024-04-07T15:00:00Z - 2024-04-07 | "
            "2024-04-07T15:00:00Z 2024-04-08T15:00:00Z - 2024-04-08");
  // A single event years away keeps its one row, its dates as stored.
  EXPECT_EQ(rows(single_id), "2021-03-05 2021-03-06 - -");
  EXPECT_EQ(*total, 6u);
  // An exception row expands to nothing of its own.
  auto exception = run(storage::get_event(pool, moved_id));
  ASSERT_TRUE(exception && *exception);
  auto none = run(recurrence::expand_event_instances(pool, **exception, kStart, kEnd));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(rows(moved_id), "");
}

TEST_F(CalendarExpansion, AnUnchangedSecondPassWritesNothing) {
  seed();
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, true)));
  const auto ids = q("SELECT group_concat(id) FROM (SELECT id FROM instances ORDER BY id)");
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, true)));
  EXPECT_EQ(q("SELECT group_concat(id) FROM (SELECT id FROM instances ORDER BY id)"), ids);
}

TEST_F(CalendarExpansion, ARefusedRuleLeavesOneRowAtTheStartAndThePassGoesOn) {
  seed();
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false)));
  // An edit makes the rule unreadable: the old rule's occurrences must not stay on view.
  exec(pool, "UPDATE events SET rrule = 'FREQ=SOMETIMES' WHERE id = '" + weekly_id + "'");
  auto total = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false));
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(rows(weekly_id), "2024-03-18T08:00:00Z 2024-03-18T08:30:00Z - -");
  EXPECT_EQ(*total, 4u);  // the others are still written and counted
}

TEST_F(CalendarExpansion, APassThatReadAnEventBeforeAnEditDoesNotOverwriteTheEditsRows) {
  seed();
  auto stale = run(storage::get_event(pool, daily_id));
  ASSERT_TRUE(stale && *stale);
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false)));
  const auto before = rows(daily_id);
  // The edit lands (and expands itself) after the pass read the row; the pass's write must then give way.
  storage::set_clock([] { return sys_days{2030y / 1 / 1}; });
  exec(pool, "UPDATE events SET rrule = 'FREQ=DAILY;COUNT=1', updated_at = '2030-01-01T00:00:00+00:00' WHERE id = '" +
                 daily_id + "'");
  auto edited = run(storage::get_event(pool, daily_id));
  ASSERT_TRUE(run(recurrence::expand_event_instances(pool, **edited, kStart, kEnd)));
  const auto after_edit = rows(daily_id);
  EXPECT_NE(after_edit, before);
  auto late = run(recurrence::expand_event_instances(pool, **stale, kStart, kEnd));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(rows(daily_id), after_edit);
}

TEST_F(CalendarExpansion, ADatabaseErrorOnOneEventIsReturnedAfterTheOthersAndTheWindowStays) {
  seed();
  const calendar::coverage::CoverageRange first{sys_days{2024y / 3 / 25}, sys_days{2024y / 4 / 8}};
  ASSERT_TRUE(run(calendar::coverage::expand_locked(pool, "acc", first, false)));
  exec(pool, "CREATE TRIGGER refuse_weekly BEFORE INSERT ON instances WHEN NEW.event_id = '" + weekly_id +
                 "' BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
  const auto weekly_before = rows(weekly_id);
  const calendar::coverage::CoverageRange wider{sys_days{2024y / 3 / 25}, sys_days{2024y / 4 / 15}};
  auto done = run(calendar::coverage::expand_locked(pool, "acc", wider, false));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("planted refusal"), std::string::npos) << done.error();
  // The failing event keeps its whole old set; the pass still wrote the ones after it.
  EXPECT_EQ(rows(weekly_id), weekly_before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + daily_id + "'"), "10");
  EXPECT_EQ(calendar::coverage::expansion_range_for("acc"), first);
  EXPECT_FALSE(calendar::coverage::is_covered("acc", first));
  calendar::coverage::reset_account("acc");
}

// Where the process has a runtime, a full batch is written by a task of its own while the pass expands the events
// after it. Two minutely series fill a batch (40,000 rows) on their own; a refusal planted on the first fails the
// batch written beside the pass, which then writes its events one at a time: the refused series keeps its old
// rows, the other gets all of its own, the series after the batch is written too, and the refusal is what the pass
// answers.
TEST_F(CalendarExpansion, ABatchWrittenBesideThePassFailsAloneAndInOrder) {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  seed();
  storage::EventValues minutely;
  minutely.dtstart = "2024-03-25T00:00:00Z";
  minutely.dtend = "2024-03-25T00:00:30Z";
  minutely.rrule = "FREQ=MINUTELY";
  minutely.uid = "every-minute-a";
  const std::string first = save(minutely);
  minutely.uid = "every-minute-b";
  const std::string second = save(minutely);
  storage::EventValues late;
  late.uid = "after-the-batch";
  late.dtstart = "2024-03-26T10:00:00Z";
  late.dtend = "2024-03-26T11:00:00Z";
  late.rrule = "FREQ=DAILY";
  const std::string after = save(late);
  auto whole = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false, 1));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GE(*whole, 40'000u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances"), std::to_string(*whole));  // every row computed was written
  const std::string weekly_rows = rows(weekly_id), second_rows = rows(second), after_rows = rows(after);
  ASSERT_NE(after_rows, "");
  exec(pool, "DELETE FROM instances");
  exec(pool, "CREATE TRIGGER refuse_first BEFORE INSERT ON instances WHEN NEW.event_id = '" + first +
                 "' BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
  auto refused = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false, 1));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("planted refusal"), std::string::npos) << refused.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + first + "'"), "0");
  EXPECT_EQ(rows(second), second_rows);
  EXPECT_EQ(rows(weekly_id), weekly_rows);
  EXPECT_EQ(rows(after), after_rows);
}

// A user's edit that comes while a pass writes the occurrences of a large calendar (6,000 series, 84,000 rows)
// waits for the write lock only until the pass's current slice commits, never for a whole batch of 2,000 events.
TEST_F(CalendarExpansion, AnEditDuringAPassWaitsOnlyForAShortHoldOfTheLock) {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  {
    auto tx = run(db::pool::begin_immediate(pool));
    ASSERT_TRUE(tx);
    for (int i = 0; i < 6000; ++i) {
      storage::EventValues daily;
      daily.calendar_id = "cal";
      daily.account_id = "acc";
      daily.uid = "daily-" + std::to_string(i);
      daily.dtstart = "2024-03-20T09:00:00Z";
      daily.dtend = "2024-03-20T09:30:00Z";
      daily.rrule = "FREQ=DAILY";
      ASSERT_TRUE(storage::save_event_with_recurrence_on_conn(tx->conn(), daily, std::nullopt, std::nullopt));
    }
    ASSERT_TRUE(tx->commit());
  }
  std::atomic<bool> finished{false};
  std::string failure;
  milliseconds pass_took{0};
  std::thread pass([&] {
    const auto started = steady_clock::now();
    auto done = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, true));
    pass_took = duration_cast<milliseconds>(steady_clock::now() - started);
    if (!done) failure = done.error();
    finished = true;
  });
  std::vector<milliseconds> waits;
  while (!finished) {
    const auto asked = steady_clock::now();
    auto edit = run(db::pool::begin_immediate(pool));
    waits.push_back(duration_cast<milliseconds>(steady_clock::now() - asked));
    EXPECT_TRUE(edit);
    if (!edit) break;
    EXPECT_TRUE(db::execute(edit->conn(), "UPDATE calendars SET name = name WHERE id = 'cal'"));
    EXPECT_TRUE(edit->commit());
    std::this_thread::sleep_for(5ms);
  }
  pass.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances"), std::to_string(6000 * 14));
  ASSERT_GE(waits.size(), 20u) << "the pass was over before edits could wait for it";
  std::sort(waits.rbegin(), waits.rend());
  // Bounds relative to this run's own pace (the build is several times slower than the program, and a loaded
  // machine slows every commit): the pass writes three batches of 2,000 events, so an edit held for a whole batch
  // would wait a third of the pass. An edit gets in within a fiftieth of the pass as a rule (100 ms on an idle
  // machine); the log's restart between two commits may hold one longer, but none waits for half a batch.
  const auto batch = pass_took / 3;
  EXPECT_LT(waits[waits.size() / 2], std::max(milliseconds(100), pass_took / 50))
      << "half the edits waited " << waits[waits.size() / 2].count() << " ms of a pass of " << pass_took.count() << " ms";
  EXPECT_LT(waits.front(), std::max(milliseconds(1000), batch / 2))
      << "an edit waited behind the pass for " << waits.front().count() << " ms of a pass of " << pass_took.count() << " ms";
}

TEST_F(CalendarExpansion, ExceptionsBelongToTheSeriesOfTheirOwnCalendar) {
  seed();
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('cal2', 'acc', 'Home', '/dav/home/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  // The same UID in another calendar of the account, with an exception moving the 27th and cancelling the 1st.
  storage::EventValues other;
  other.calendar_id = "cal2";
  other.account_id = "acc";
  other.uid = "weekly";
  other.dtstart = "2024-03-27T12:00:00Z";
  other.dtend = "2024-03-27T12:30:00Z";
  auto moved = run(storage::save_event_with_recurrence(pool, other, std::string("2024-03-27T09:00:00"), std::nullopt));
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false)));
  EXPECT_EQ(rows(weekly_id),
            "2024-03-27T08:00:00Z 2024-03-27T08:30:00Z - 2024-03-27T09:00:00 | "
            "2024-04-01T09:00:00Z 2024-04-01T09:30:00Z " + moved_id + " 2024-04-01T09:00:00");
}

// Masters are read a page at a time: a page boundary between a series and its exceptions, or between two
// calendars' series of one UID, must change nothing.
TEST_F(CalendarExpansion, APassReadInPagesWritesWhatOneReadWrites) {
  seed();
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('cal2', 'acc', 'Home', '/dav/home/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  storage::EventValues other;
  other.calendar_id = "cal2";
  other.account_id = "acc";
  other.uid = "weekly";
  other.dtstart = "2024-03-20T12:00:00Z";
  other.dtend = "2024-03-20T12:30:00Z";
  other.rrule = "FREQ=WEEKLY;BYDAY=WE";
  ASSERT_TRUE(run(storage::save_event_with_recurrence(pool, other, std::nullopt, std::nullopt)));
  other.rrule.reset();
  other.dtstart = "2024-03-28T15:00:00Z";
  other.dtend = "2024-03-28T15:30:00Z";
  ASSERT_TRUE(run(storage::save_event_with_recurrence(pool, other, std::string("2024-03-27T12:00:00Z"), std::nullopt)));
  const std::string all_rows =
      "SELECT group_concat(r, ' | ') FROM (SELECT event_id || ' ' || begin_time || ' ' || end_time || ' ' || "
      "COALESCE(exception_event_id, '-') || ' ' || COALESCE(recurrence_id, '-') AS r FROM instances ORDER BY event_id, "
      "begin_time)";
  auto whole = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false, 1000));
  ASSERT_TRUE(whole) << whole.error();
  const std::string expected = q(all_rows);
  ASSERT_NE(expected.find(moved_id), std::string::npos);
  for (std::size_t page : {1u, 2u, 3u}) {
    exec(pool, "DELETE FROM instances");
    auto paged = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false, page));
    ASSERT_TRUE(paged) << paged.error();
    EXPECT_EQ(*paged, *whole) << "page of " << page;
    EXPECT_EQ(q(all_rows), expected) << "page of " << page;
  }
}

TEST_F(CalendarExpansion, EmptyAndDenseSeries) {
  storage::EventValues before_start;
  before_start.uid = "empty";
  before_start.dtstart = "2024-03-30T09:30:00Z";
  before_start.rrule = "FREQ=DAILY;UNTIL=20240301T000000Z";
  const auto empty_id = save(before_start);
  exec(pool, "INSERT INTO instances (event_id, begin_time, end_time) VALUES ('" + empty_id + "', 'x', 'y')");
  storage::EventValues minutely;
  minutely.uid = "dense";
  minutely.dtstart = "2024-03-25T00:00:00Z";
  minutely.rrule = "FREQ=MINUTELY";
  const auto dense_id = save(minutely);
  ASSERT_TRUE(run(recurrence::expand_all_instances_with_admission(pool, "acc", "2024-03-25T00:00:00Z",
                                                                  "2024-03-25T10:00:00Z", false)));
  EXPECT_EQ(rows(empty_id), "");
  // 600 minutes of window: the limit is 730, so every minute is there but the first, whose zero length ends at
  // the range start.
  EXPECT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + dense_id + "'"), "599");
}

// After a complete pass, the next one over the same window looks again only at the series written since that pass
// began (a master, or one of its exceptions alone) and at masters left with no rows; what it writes is what a pass
// over every event writes.
TEST_F(CalendarExpansion, APassAfterACompleteOneLooksOnlyAtWhatWasWrittenSince) {
  storage::set_clock([] { return sys_days{2024y / 3 / 1}; });
  seed();
  storage::EventValues lunch;
  lunch.uid = "lunch";
  lunch.dtstart = "2024-03-28T03:00:00Z";
  lunch.dtend = "2024-03-28T04:00:00Z";
  const std::string lunch_id = save(lunch);
  const calendar::coverage::CoverageRange range{sys_days{2024y / 3 / 25}, sys_days{2024y / 4 / 8}};
  storage::set_clock([] { return sys_days{2024y / 3 / 1} + hours{12}; });
  ASSERT_TRUE(run(calendar::coverage::expand_locked(pool, "acc", range, true)));
  // A row no write since touched: a pass that looks at it again puts it back as computed.
  exec(pool, "UPDATE instances SET end_time = 'untouched' WHERE event_id = '" + single_id + "'");
  // Rows gone while their event kept its stamp, as when a deleted event is brought back by a conflict.
  exec(pool, "DELETE FROM instances WHERE event_id = '" + lunch_id + "'");
  storage::set_clock([] { return sys_days{2024y / 3 / 2}; });
  // An exception written alone, and a master written with a new excluded date.
  storage::EventValues moved;
  moved.uid = "daily";
  moved.dtstart = "2024-04-07T10:00:00Z";
  moved.dtend = "2024-04-07T11:00:00Z";
  const std::string daily_exception = save(moved, "2024-04-07");
  auto weekly = run(storage::get_event(pool, weekly_id));
  ASSERT_TRUE(weekly && *weekly);
  storage::EventValues edited;
  edited.uid = "weekly";
  edited.summary = "Standup";
  edited.dtstart = (*weekly)->dtstart;
  edited.dtend = (*weekly)->dtend;
  edited.event_timezone = (*weekly)->event_timezone;
  edited.rrule = (*weekly)->rrule;
  edited.exdate = "2024-03-25T09:00:00,2024-03-27T09:00:00";
  save(edited);

  auto again = run(calendar::coverage::expand_all_with_coverage(pool, "acc"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows(single_id), "2021-03-05 untouched - -");
  EXPECT_EQ(rows(lunch_id), "2024-03-28T03:00:00Z 2024-03-28T04:00:00Z - -");
  EXPECT_NE(rows(daily_id).find(daily_exception), std::string::npos) << rows(daily_id);
  EXPECT_EQ(rows(weekly_id).find("2024-03-27"), std::string::npos) << rows(weekly_id);
  const std::string daily_rows = rows(daily_id), weekly_rows = rows(weekly_id);

  // Nothing written since: nothing looked at, not even an event whose rows are gone.
  exec(pool, "UPDATE instances SET end_time = 'untouched' WHERE event_id = '" + lunch_id + "'");
  exec(pool, "DELETE FROM instances WHERE event_id = '" + single_id + "'");
  ASSERT_TRUE(run(calendar::coverage::expand_all_with_coverage(pool, "acc")));
  EXPECT_EQ(rows(lunch_id), "2024-03-28T03:00:00Z untouched - -");
  EXPECT_EQ(rows(single_id), "");
  // Any write of an event counts, one that keeps every stamp too: the next pass looks again at the events without
  // rows.
  exec(pool, "UPDATE events SET deleted = 0 WHERE id = '" + single_id + "'");
  ASSERT_TRUE(run(calendar::coverage::expand_all_with_coverage(pool, "acc")));
  EXPECT_EQ(rows(single_id), "2021-03-05 2021-03-06 - -");
  EXPECT_EQ(rows(lunch_id), "2024-03-28T03:00:00Z untouched - -");

  // A pass over every event agrees with what the short ones wrote.
  calendar::coverage::reset_account("acc");
  ASSERT_TRUE(run(calendar::coverage::expand_locked(pool, "acc", range, true)));
  EXPECT_EQ(rows(single_id), "2021-03-05 2021-03-06 - -");
  EXPECT_EQ(rows(lunch_id), "2024-03-28T03:00:00Z 2024-03-28T04:00:00Z - -");
  EXPECT_EQ(rows(daily_id), daily_rows);
  EXPECT_EQ(rows(weekly_id), weekly_rows);
  calendar::coverage::reset_account("acc");
}

TEST_F(CalendarExpansion, TheWindowIsKeptOnlyAfterACompletePass) {
  seed();
  const calendar::coverage::CoverageRange range{sys_days{2024y / 3 / 25}, sys_days{2024y / 4 / 8}};
  EXPECT_FALSE(calendar::coverage::is_covered("acc", range));
  auto done = run(calendar::coverage::expand_locked(pool, "acc", range, false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(calendar::coverage::is_covered("acc", range));
  EXPECT_EQ(calendar::coverage::expansion_range_for("acc"), range);
  calendar::coverage::reset_account("acc");
  EXPECT_FALSE(calendar::coverage::is_covered("acc", range));
  const auto window = calendar::coverage::default_window(sys_days{2024y / 8 / 31} + hours{10});
  EXPECT_EQ(window.to_ical(), std::make_pair(std::string("2024-02-29T10:00:00Z"), std::string("2025-02-28T10:00:00Z")));
}

// An exception's own times decide whether the window holds it, wherever the occurrence it names lies; one that names
// no occurrence of the series (or is cancelled) has no row, inside the window or out.
TEST_F(CalendarExpansion, AnExceptionMovedIntoTheWindowFromEitherSideHasItsRow) {
  storage::EventValues weekly;
  weekly.uid = "weekly";
  weekly.dtstart = "2024-03-18T09:00:00";
  weekly.dtend = "2024-03-18T09:30:00";
  weekly.event_timezone = "Europe/Berlin";
  weekly.rrule = "FREQ=WEEKLY;BYDAY=MO,WE";
  const std::string master = save(weekly);
  const struct {
    const char* recurrence_id;
    const char* dtstart;
    const char* status;
    const char* row;  // its row, with its id after the end; none when it has none
  } cases[] = {
      // A Wednesday before the window moved to Tuesday inside it (Berlin on winter time, UTC+1).
      {"2024-03-20T09:00:00", "2024-03-26T10:00:00", nullptr, "2024-03-26T09:00:00Z 2024-03-26T09:30:00Z"},
      // A Wednesday after the window moved to Friday inside it (summer time from the 31st, UTC+2).
      {"2024-04-10T09:00:00", "2024-04-05T10:00:00", nullptr, "2024-04-05T08:00:00Z 2024-04-05T08:30:00Z"},
      // A Tuesday, and a Monday before the series began: no occurrence of it.
      {"2024-03-19T09:00:00", "2024-03-28T10:00:00", nullptr, nullptr},
      {"2024-03-11T09:00:00", "2024-03-29T10:00:00", nullptr, nullptr},
      // The first occurrence moved a day on, still before the window; one cancelled after it.
      {"2024-03-18T09:00:00", "2024-03-19T09:00:00", nullptr, nullptr},
      {"2024-04-15T09:00:00", "2024-04-04T10:00:00", "CANCELLED", nullptr},
  };
  std::vector<std::string> expected = {"2024-03-25T08:00:00Z 2024-03-25T08:30:00Z - 2024-03-25T09:00:00",
                                       "2024-03-27T08:00:00Z 2024-03-27T08:30:00Z - 2024-03-27T09:00:00",
                                       "2024-04-01T07:00:00Z 2024-04-01T07:30:00Z - 2024-04-01T09:00:00",
                                       "2024-04-03T07:00:00Z 2024-04-03T07:30:00Z - 2024-04-03T09:00:00"};
  for (const auto& c : cases) {
    storage::EventValues moved = weekly;
    moved.rrule.reset();
    moved.dtstart = c.dtstart;
    moved.dtend = std::string(c.dtstart).substr(0, 14) + "30:00";
    if (c.status) moved.status = c.status;
    const std::string id = save(moved, c.recurrence_id);
    if (c.row) expected.push_back(std::string(c.row) + " " + id + " " + c.recurrence_id);
  }
  std::sort(expected.begin(), expected.end());
  std::string joined;
  for (const auto& row : expected) joined += (joined.empty() ? "" : " | ") + row;
  auto total = run(recurrence::expand_all_instances_with_admission(pool, "acc", kStart, kEnd, false));
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(rows(master), joined);
}

// The stored RDATE text of rows written before (values joined, read in the event's zone) and of RDATEs framed
// otherwise (a line each, read in its own zone, as instants, or floating), with periods that end where they say.
TEST_F(CalendarExpansion, EachStoredRdateIsReadInItsOwnFrame) {
  // A Seoul event at 09:00 on 10 March 2027 (00:00 UTC) for an hour. Los Angeles is on summer time (UTC-7) from 14
  // March: its 09:00 on the 20th is 16:00 UTC, 01:00 on the 21st in Seoul.
  const struct {
    const char* rdate;
    const char* row;  // begin, end and recurrence id (the Seoul wall time) of the date's occurrence
  } cases[] = {
      {"20270320T090000", "2027-03-20T00:00:00Z 2027-03-20T01:00:00Z - 2027-03-20T09:00:00"},
      {"20270320T090000/20270320T113000", "2027-03-20T00:00:00Z 2027-03-20T02:30:00Z - 2027-03-20T09:00:00"},
      {"RDATE;TZID=America/Los_Angeles:20270320T090000", "2027-03-20T16:00:00Z 2027-03-20T17:00:00Z - 2027-03-21T01:00:00"},
      {"RDATE;TZID=\"(UTC-08:00) Pacific Standard Time\":20270320T090000",
       "2027-03-20T16:00:00Z 2027-03-20T17:00:00Z - 2027-03-21T01:00:00"},
      {"RDATE;VALUE=PERIOD;TZID=America/Los_Angeles:20270320T090000/20270320T120000",
       "2027-03-20T16:00:00Z 2027-03-20T19:00:00Z - 2027-03-21T01:00:00"},
      {"RDATE;VALUE=PERIOD:20270320T010000Z/PT3H30M", "2027-03-20T01:00:00Z 2027-03-20T04:30:00Z - 2027-03-20T10:00:00"},
      {"RDATE;TZID=Asia/Seoul:20270320T090000\nRDATE:20270321T120000Z",
       "2027-03-20T00:00:00Z 2027-03-20T01:00:00Z - 2027-03-20T09:00:00 | "
       "2027-03-21T12:00:00Z 2027-03-21T13:00:00Z - 2027-03-21T21:00:00"},
  };
  const std::string first = "2027-03-10T00:00:00Z 2027-03-10T01:00:00Z - 2027-03-10T09:00:00";
  const auto saved = [&](const std::string& uid, const char* rdate) {
    storage::EventValues v;
    v.uid = uid;
    v.dtstart = "2027-03-10T09:00:00";
    v.duration = "PT1H";
    v.event_timezone = "Asia/Seoul";
    v.rdate = rdate;
    auto event = run(storage::get_event(pool, save(v)));
    EXPECT_TRUE(event && *event);
    return event && *event ? **event : calendar::models::Event{};
  };
  const auto expanded = [&](const calendar::models::Event& e) {
    EXPECT_TRUE(run(recurrence::expand_event_instances(pool, e, "2027-03-01T00:00:00Z", "2027-04-01T00:00:00Z")));
    return rows(e.id);
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rdate);
    EXPECT_EQ(expanded(saved("dates-" + std::to_string(n++), c.rdate)), first + " | " + c.row);
  }
  // A floating date is the viewer's wall time, wherever the viewer is.
  const struct {
    const char* zone;
    const char* row;
  } floating[] = {{"UTC", "2027-03-27T09:00:00Z 2027-03-27T10:00:00Z - 2027-03-27T18:00:00"},
                  {"Asia/Seoul", "2027-03-27T00:00:00Z 2027-03-27T01:00:00Z - 2027-03-27T09:00:00"},
                  {"America/Los_Angeles", "2027-03-27T16:00:00Z 2027-03-27T17:00:00Z - 2027-03-28T01:00:00"}};
  const auto event = saved("floating-date", "RDATE:20270327T090000");
  for (const auto& f : floating) {
    SCOPED_TRACE(f.zone);
    calendar::tz::set_local_zone(calendar::tz::find(f.zone));
    EXPECT_EQ(expanded(event), first + " | " + f.row);
  }
}

}  // namespace
}  // namespace brimlet::test

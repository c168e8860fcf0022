// Due selection, wake times and ledger texts: pure tables, no store.
#include <gtest/gtest.h>

#include "calendar/reminders/due.h"
#include "calendar/storage/alerts.h"

namespace brimlet::calendar::reminders {
namespace {

using namespace std::chrono_literals;

Instant at(std::chrono::sys_days day, std::chrono::seconds time) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(day + time);
}

constexpr auto kDay = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

InstanceWithAlarms timed(std::vector<std::int64_t> alarms, Instant begin, Instant end) {
  InstanceWithAlarms c;
  c.uid = "u1";
  c.event_id = "e1";
  c.account_id = "acc";
  for (const auto offset : alarms) c.alarms.push_back({caldav::ical::EventTrigger::Anchor::start, offset, {}});
  c.begin_time = "2024-05-01T10:00:00Z";
  c.begin = begin;
  c.end = end;
  return c;
}

TEST(ReminderDue, MinutesTruncateTowardZero) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-900, 15}, {0, 0}, {-59, 0}, {-61, 1}, {61, -1}, {600, -10}};
  for (const auto& [offset, minutes] : cases) EXPECT_EQ(minutes_before(offset), minutes) << offset;
}

TEST(ReminderDue, LatenessAndTheEndOfTheOccurrenceDecide) {
  const Instant begin = at(kDay, 10h);
  struct Case {
    const char* what;
    Instant now, end;
    std::vector<std::int64_t> alarms;
    std::size_t due;
  };
  const Case cases[] = {
      {"just due", at(kDay, 9h + 45min), begin + 1h, {-900}, 1},
      {"not yet", at(kDay, 9h + 44min), begin + 1h, {-900}, 0},
      {"two hours late, still on", at(kDay, 11h + 45min), begin + 3h, {-900}, 1},
      {"ended, one hour late exactly", at(kDay, 10h + 45min), begin + 30min, {-900}, 1},
      {"ended, an hour and a second late", at(kDay, 10h + 45min + 1s), begin + 30min, {-900}, 0},
      {"beyond any date", at(kDay, 9h), begin + 1h, {-400LL * 366 * 86'400 * 100 - 1}, 0},
      {"far back, out of the text range", at(kDay, 9h), begin + 1h, {-2025LL * 366 * 86'400}, 0},
  };
  for (const auto& c : cases) {
    auto picked = select_due_event_alerts({timed(c.alarms, begin, c.end)}, {}, c.now);
    EXPECT_EQ(picked.due.size(), c.due) << c.what;
  }
  auto future = select_due_event_alerts({timed({-900, -300}, begin, begin + 1h)}, {}, at(kDay, 9h));
  ASSERT_TRUE(future.earliest_future);
  EXPECT_EQ(*future.earliest_future, at(kDay, 9h + 45min));
}

TEST(ReminderDue, DeclinedOccurrencesAndKnownAlarmsNeverFire) {
  const Instant begin = at(kDay, 10h);
  for (const char* partstat : {"DECLINED", "declined", "DeClInEd"}) {
    auto c = timed({-900}, begin, begin + 1h);
    c.self_partstat = partstat;
    EXPECT_TRUE(select_due_event_alerts({c}, {}, at(kDay, 9h + 50min)).due.empty()) << partstat;
  }
  auto tentative = timed({-900}, begin, begin + 1h);
  tentative.self_partstat = "TENTATIVE";
  EXPECT_EQ(select_due_event_alerts({tentative}, {}, at(kDay, 9h + 50min)).due.size(), 1u);

  storage::PersistedAlert row;
  row.account_id = "acc";
  row.event_uid = "u1";
  row.instance_begin = "2024-05-01T10:00:00Z";
  row.alarm_time = at(kDay, 9h + 45min);
  row.state = storage::AlertState::dismissed;
  EXPECT_TRUE(select_due_event_alerts({timed({-900}, begin, begin + 1h)}, {row}, at(kDay, 9h + 50min)).due.empty());
}

// An alarm at an instant of its own rings once, with the occurrence carrying it that runs at the instant or begins
// next after it, or with the last when all have ended by then; never more than an hour late.
TEST(ReminderDue, AnInstantRingsWithTheOccurrenceThatOwnsIt) {
  using Anchor = caldav::ical::EventTrigger::Anchor;
  const Instant alarm = at(kDay, 12h);
  const auto occurrence = [&](std::chrono::seconds begin, std::chrono::seconds end, const char* begin_time) {
    InstanceWithAlarms c = timed({}, at(kDay, begin), at(kDay, end));
    c.alarms.push_back({Anchor::instant, 0, std::chrono::floor<std::chrono::seconds>(alarm)});
    c.begin_time = begin_time;
    return c;
  };
  const auto morning = occurrence(9h, 10h, "09"), noon = occurrence(11h, 13h, "11"), evening = occurrence(18h, 19h, "18");
  struct Case {
    const char* what;
    std::vector<InstanceWithAlarms> carriers;
    Instant now;
    std::vector<std::string> rung;  // instance_begin of each alarm rung
  };
  const Case cases[] = {
      {"the running one", {morning, noon, evening}, alarm, {"11"}},
      {"the next after it", {morning, evening}, alarm, {"18"}},
      {"after every end: the last", {morning}, alarm, {"09"}},
      {"an hour late still", {morning}, alarm + 1h, {"09"}},
      {"an hour and a second late: none", {noon}, alarm + 1h + 1s, {}},
      {"not yet", {noon}, alarm - 1s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> rung;
    for (const auto& due : select_due_event_alerts(c.carriers, {}, c.now).due) rung.push_back(due.instance_begin);
    EXPECT_EQ(rung, c.rung);
  }
}

TEST(ReminderDue, AllDayAlarmsCountFromLocalMidnight) {
  // Nine hours east of UTC: the day starts at 15:00 UTC the day before; 15 hours before it is 09:00 local then.
  InstanceWithAlarms c = timed({-15 * 3600}, at(kDay, 0h), at(kDay + std::chrono::days(1), 0h));
  c.all_day = true;
  c.begin_time = "2024-05-01";
  c.local_offset = 9 * 3600;
  auto alarm = alarm_instant(c, -15 * 3600);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(*alarm, at(kDay - std::chrono::days(1), 0h));  // 09:00 on 30 April in UTC+9
  EXPECT_EQ(select_due_event_alerts({c}, {}, *alarm).due.size(), 1u);
  EXPECT_TRUE(select_due_event_alerts({c}, {}, *alarm - 1s).due.empty());
}

TEST(ReminderDue, SnoozesFireFromTheirRowAloneAndOutliveTheirEvent) {
  storage::PersistedAlert row;
  row.account_id = "acc";
  row.event_uid = "gone";
  row.event_id = "e-gone";
  row.instance_begin = "2024-04-01T10:00:00Z";
  row.alarm_time = at(kDay - std::chrono::days(30), 9h);
  row.title = "Kept title";
  row.state = storage::AlertState::snoozed;
  row.snooze_until = at(kDay, 9h);
  auto early = select_due_event_alerts({}, {row}, at(kDay, 8h));
  EXPECT_TRUE(early.due.empty());
  EXPECT_EQ(early.earliest_future, row.snooze_until);
  auto due = select_due_event_alerts({}, {row}, at(kDay, 9h));
  ASSERT_EQ(due.due.size(), 1u);
  EXPECT_EQ(due.due[0].title, "Kept title");
  EXPECT_EQ(due.due[0].minutes, 0);
  EXPECT_EQ(due.due[0].begin, row.alarm_time);  // no begin_time stored: the alarm time stands in
  row.snooze_until.reset();  // a snooze without a time never comes due
  EXPECT_TRUE(select_due_event_alerts({}, {row}, at(kDay, 12h)).due.empty());
}

TEST(ReminderDue, TodoAlarmsFireUpToAnHourLate) {
  TodoWithAlarms todo{"t1", "tid", "acc", {at(kDay, 9h)}, std::nullopt, std::nullopt};
  EXPECT_EQ(select_due_todo_alerts({todo}, {}, at(kDay, 9h + 59min)).due.size(), 1u);
  EXPECT_EQ(select_due_todo_alerts({todo}, {}, at(kDay, 10h)).due.size(), 1u);
  EXPECT_TRUE(select_due_todo_alerts({todo}, {}, at(kDay, 10h + 1min)).due.empty());
}

TEST(ReminderDue, TheWakeIsTheEarliestKnownTimeWithinAMinute) {
  const Instant now = at(kDay, 9h);
  EXPECT_EQ(wake_time(now, std::nullopt, std::nullopt), now + 60s);
  EXPECT_EQ(wake_time(now, now + 3s, now + 30s), now + 3s);
  EXPECT_EQ(wake_time(now, now + 90s, now + 20s), now + 20s);
  EXPECT_EQ(wake_time(now, now + 90s, std::nullopt), now + 60s);
}

TEST(AlertLedgerText, UtcTextsWriteFractionsOnlyWhenNeeded) {
  const auto base = std::chrono::time_point_cast<std::chrono::microseconds>(kDay + 9h + 45min);
  EXPECT_EQ(storage::alert_utc_text(base), "2024-05-01T09:45:00+00:00");
  EXPECT_EQ(storage::alert_utc_text(base + 120ms), "2024-05-01T09:45:00.120+00:00");
  EXPECT_EQ(storage::alert_utc_text(base + 123456us), "2024-05-01T09:45:00.123456+00:00");
  EXPECT_EQ(storage::alert_utc_text(base + 1us), "2024-05-01T09:45:00.000001+00:00");
  EXPECT_EQ(storage::alert_state_from_str("snoozed"), storage::AlertState::snoozed);
  EXPECT_FALSE(storage::alert_state_from_str("Fired"));
}

}  // namespace
}  // namespace brimlet::calendar::reminders

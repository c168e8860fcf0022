// The alert commands and the reminder-alerts window as the web UI calls them, and the scheduler's loop waking for
// a snooze on a manual clock.
#include "unit/reminders/reminders_fixture.h"

#include <set>

#include "app/app_state.h"
#include "calendar/storage/alerts.h"
#include "calendar/storage/mappers.h"
#include "commands/areas.h"
#include "commands/calendar/alert_commands.h"
#include "rt/task.h"
#include "settings/repo.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

// Calls the alert commands by name through a filled registry and reads their effect from the
// database rows, the change events and the notices of scheduler passes. A test first inserts a
// reminder already in the state "fired", since that is what the commands act on, then snoozes or
// dismisses it. To make a snooze ring, it moves the fixture's wall clock and runs a pass, or lets
// the real scheduler loop run on a manual clock. The commands read the system clock and the passes
// their own, so a test using both must line them up.
class AlertCommands : public RemindersTest {
 protected:
  AlertCommands() {
    // The commands get the fixture's own pool and app, so q sees their writes and the listeners
    // below hear their events.
    state = std::make_shared<app::AppState>(app::AppState{pool, app});
    commands::register_all_commands(registry);
    // The two events can carry equal payloads; the scope put in front tells them apart in the one
    // list.
    app.listen("db:calendar_changed", [this](const nlohmann::json& p) { note_change("calendar", p); });
    app.listen("db:todo_changed", [this](const nlohmann::json& p) { note_change("todo", p); });
  }

  // Async commands run on the runtime's executor, so an event may arrive on a thread other than
  // the test's.
  void note_change(const std::string& scope, const nlohmann::json& payload) {
    std::lock_guard lock(events_mutex);
    changes.push_back(scope + ":" + payload.dump());
  }
  // Returns a copy made under the lock, which the test can compare while further events arrive.
  std::vector<std::string> change_events() {
    std::lock_guard lock(events_mutex);
    return changes;
  }

  // Takes a command through lookup, the argument check and its handler, and returns a refusal from
  // either of the last two in the same form. An async command is waited for, so its rows can be
  // read as soon as this returns.
  commands::Outcome call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto* entry = registry.find(name);
    EXPECT_NE(entry, nullptr) << name;
    // EXPECT_NE does not stop the function, and a fatal assertion cannot be used where a value is
    // returned, so a missing entry has to end here before it is read.
    if (entry == nullptr) return std::unexpected(commands::CommandError::text("no such command"));
    if (auto refused = commands::check_args(name, args, entry->params)) return std::unexpected(*refused);
    commands::CallContext ctx{app, "main", state, entry->spec->name};
    if (entry->sync) return entry->sync(ctx, commands::Args(name, args));
    return rt::block_on(rt::process_runtime().executor(), entry->async(std::move(ctx), commands::Args(name, args)));
  }

  // Puts code, message and detail into one text for a single comparison. A success, or an error
  // whose value is not an object, gives "", and a missing key leaves its part empty.
  static std::string detail_of(const commands::Outcome& outcome) {
    if (outcome || !outcome.error().value.is_object()) return "";
    return outcome.error().value.value("code", "") + "|" + outcome.error().value.value("message", "") + "|" +
           outcome.error().value.value("detail", "");
  }

  // begin_time goes into the SQL as it stands, so a caller passes the quotes with it, or NULL
  // without them. The event id is "e-" and the uid; the other key columns are fixed.
  void fired_event_row(const std::string& uid, const std::string& begin_time = "'2024-05-01T10:00:00+00:00'") {
    exec(pool,
         "INSERT INTO calendar_alerts (account_id, event_id, event_uid, instance_begin, alarm_time, minutes, state, "
         "snooze_until, fired_at, created_at, title, location, begin_time, all_day) VALUES ('acc', 'e-" +
             uid + "', '" + uid +
             "', '2024-05-01T10:00:00Z', '2024-05-01T09:45:00+00:00', 15, 'fired', NULL, "
             "'2024-05-01T09:45:00+00:00', '2024-05-01T09:45:00+00:00', NULL, 'Room', " +
             begin_time + ", 0)");
  }
  // These texts must equal what fired_event_row inserts, down to the ending: "Z" in instanceBegin,
  // "+00:00" in alarmTime.
  nlohmann::json event_key(const std::string& uid) {
    return {{"accountId", "acc"},
            {"eventUid", uid},
            {"instanceBegin", "2024-05-01T10:00:00Z"},
            {"alarmTime", "2024-05-01T09:45:00+00:00"}};
  }
  // The event id is given apart from the uid so that a test can name the wrong one. beginTime is
  // no date at all, yet snoozes with these arguments succeed: its text must not come to matter.
  nlohmann::json snooze_args(const std::string& uid, std::int64_t minutes, const std::string& event_id) {
    auto args = event_key(uid);
    args["eventId"] = event_id;
    args["snoozeMinutes"] = minutes;
    args["beginTime"] = "ignored";
    args["allDay"] = false;
    return args;
  }

  std::shared_ptr<app::AppState> state;
  commands::Registry registry;
  // Guarded by events_mutex; read it through change_events.
  std::vector<std::string> changes;
};

TEST_F(AlertCommands, ListedFiredRemindersAreDismissedOnceThenGone) {
  fired_event_row("u1", "NULL");
  auto listed = call("list_calendar_alerts");
  ASSERT_TRUE(listed);
  // The dumped text is compared, so the order of the fields counts too. A NULL title is listed as
  // null, but a NULL begin_time as "".
  EXPECT_EQ(listed->dump(),
            R"([{"accountId":"acc","eventId":"e-u1","eventUid":"u1","instanceBegin":"2024-05-01T10:00:00Z",)"
            R"("alarmTime":"2024-05-01T09:45:00+00:00","title":null,"location":"Room","beginTime":"","allDay":false,)"
            R"("firedAt":"2024-05-01T09:45:00+00:00"}])");
  ASSERT_TRUE(call("dismiss_calendar_alert", event_key("u1")));
  EXPECT_EQ(change_events(), std::vector<std::string>{R"(calendar:{"account_id":"acc"})"});
  // Reading the notification has to take it as well, or the last check of this test would find
  // this one again after the refused call.
  EXPECT_TRUE(state->reminder_wake->try_notified());
  EXPECT_EQ(call("list_calendar_alerts")->dump(), "[]");
  auto again = call("dismiss_calendar_alert", event_key("u1"));
  EXPECT_EQ(detail_of(again), "NOT_FOUND|error.calendar.alert_not_found|calendar alert not found or no longer actionable");
  EXPECT_EQ(change_events().size(), 1u);  // a refusal emits nothing
  EXPECT_FALSE(state->reminder_wake->try_notified());
}

TEST_F(AlertCommands, SnoozesMatchTheEventRowAndRefuseWhatTheSchedulerCouldNeverRead) {
  fired_event_row("u1");
  // The four key fields fit the row and the event id alone does not, which is enough for the row
  // to count as not found.
  EXPECT_EQ(detail_of(call("snooze_calendar_alert", snooze_args("u1", 10, "other-event"))),
            "NOT_FOUND|error.calendar.alert_not_found|calendar alert not found or no longer actionable");
  auto missing_all_day = snooze_args("u1", 10, "e-u1");
  missing_all_day.erase("allDay");
  EXPECT_FALSE(call("snooze_calendar_alert", missing_all_day));  // refused by the frame, though never used
  // 100 * 366 * 24 * 60 is 52704000 minutes, about a century; the detail repeats the number.
  EXPECT_EQ(detail_of(call("snooze_calendar_alert", snooze_args("u1", 100LL * 366 * 24 * 60, "e-u1"))),
            "VALIDATION|error.calendar.invalid_snooze|snoozeMinutes=52704000");
  // None of the three refusals above may have touched the row.
  EXPECT_EQ(q("SELECT state FROM calendar_alerts"), "fired");
  ASSERT_TRUE(call("snooze_calendar_alert", snooze_args("u1", 10, "e-u1")));
  EXPECT_EQ(q("SELECT state FROM calendar_alerts"), "snoozed");
  auto until = calendar::storage::parse_utc_ts(q("SELECT snooze_until FROM calendar_alerts"));
  ASSERT_TRUE(until);
  const auto expected = std::chrono::system_clock::now() + 10min;
  // The stored text has whole seconds, so the expected instant is floored before the two are
  // compared. The five seconds allow for the time between the command's reading of the clock and
  // this one.
  EXPECT_LT(std::chrono::abs(*until - std::chrono::floor<std::chrono::seconds>(expected)), 5s);

  exec(pool,
       "INSERT INTO todo_alerts (account_id, todo_id, todo_uid, alarm_time, state, fired_at, created_at) VALUES "
       "('acc', 't1', 'tu1', '2024-05-01T09:50:00+00:00', 'fired', '2024-05-01T09:50:00+00:00', 'x')");
  nlohmann::json todo{{"accountId", "acc"}, {"todoUid", "tu1"}, {"todoId", "t1"},
                      {"alarmTime", "2024-05-01T09:50:00+00:00"}, {"snoozeUntil", "tomorrow"}};
  EXPECT_EQ(detail_of(call("snooze_todo_alert", todo)),
            "VALIDATION|error.validation.invalid_instant|snoozeUntil: not an RFC 3339 date-time within 0001-01-01 and "
            "9999-12-31 UTC");
  // The text is refused before anything is written: the row is still fired and has no snooze.
  EXPECT_EQ(q("SELECT state || '|' || COALESCE(snooze_until, '-') FROM todo_alerts"), "fired|-");
  // 19:00:00.5 at +09:00 is 10:00:00.5 UTC, stored without the half second.
  todo["snoozeUntil"] = "2024-05-01T19:00:00.5+09:00";
  ASSERT_TRUE(call("snooze_todo_alert", todo));
  EXPECT_EQ(q("SELECT state || '|' || snooze_until FROM todo_alerts"), "snoozed|2024-05-01T10:00:00+00:00");
  EXPECT_EQ(change_events().back(), R"(todo:{"account_id":"acc"})");
  ASSERT_TRUE(call("dismiss_todo_alert", {{"accountId", "acc"}, {"todoUid", "tu1"}, {"alarmTime", "2024-05-01T09:50:00+00:00"}}));
  EXPECT_EQ(q("SELECT state || '|' || COALESCE(snooze_until, '-') FROM todo_alerts"), "dismissed|-");
  // A valid instant this time, so the refusal comes from the dismissed row and not from the
  // argument.
  todo["snoozeUntil"] = "2024-05-02T10:00:00Z";
  EXPECT_EQ(detail_of(call("snooze_todo_alert", todo)),
            "NOT_FOUND|error.calendar.todo_alert_not_found|todo alert not found or no longer actionable");
}

// Every year a text can name, past both ends of what a nanosecond count holds (1677-09-21 to 2262-04-11): a todo
// snooze is stored as the instant given, one already past rings at the next pass and is listed, one ahead stays
// snoozed; a snoozed event reminder of a far occurrence keeps its texts and its own time of day.
TEST_F(AlertCommands, SnoozesKeepEveryYearAsGiven) {
  // The notices checked at the end show a local time of day; in UTC it equals the one in the
  // stored begin.
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  struct Case {
    std::string given, stored;
    bool rings;  // at a pass in 2024
  };
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00", true},
      {"1677-01-01T12:00:00+09:00", "1677-01-01T03:00:00+00:00", true},
      {"2262-12-31T23:59:59Z", "2262-12-31T23:59:59+00:00", false},
      {"2300-01-01T00:00:00.25Z", "2300-01-01T00:00:00+00:00", false},  // whole seconds, as every snooze
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is also the last digit of the alarm's minute, 09:00 to 09:04, which gives the rows
    // different keys. It has to stay a single digit: with 10 the text would read "09:010".
    const std::string n = std::to_string(i);
    exec(pool,
         "INSERT INTO todo_alerts (account_id, todo_id, todo_uid, alarm_time, state, fired_at, created_at) VALUES "
         "('acc', 't" + n + "', 'tu" + n + "', '2024-05-01T09:0" + n + ":00+00:00', 'fired', "
         "'2024-05-01T09:00:00+00:00', 'x')");
    auto snoozed = call("snooze_todo_alert", {{"accountId", "acc"}, {"todoUid", "tu" + n}, {"todoId", "t" + n},
                                              {"alarmTime", "2024-05-01T09:0" + n + ":00+00:00"},
                                              {"snoozeUntil", cases[i].given}});
    ASSERT_TRUE(snoozed) << cases[i].given << " " << detail_of(snoozed);
    EXPECT_EQ(q("SELECT snooze_until FROM todo_alerts WHERE todo_uid = 'tu" + n + "'"), cases[i].stored);
  }
  wall.set("2024-05-01T10:00:00Z");
  // At this instant the snoozes to year 1 and to 1677 are past and the three others lie ahead.
  EXPECT_EQ(pass().fired_todos, 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // Ringing puts a row back to fired and clears its snooze_until; a waiting one keeps the stored
    // text unchanged.
    EXPECT_EQ(q("SELECT state || '|' || COALESCE(snooze_until, '-') FROM todo_alerts WHERE todo_uid = 'tu" + n + "'"),
              cases[i].rings ? "fired|-" : "snoozed|" + cases[i].stored)
        << cases[i].given;
  }
  auto listed = call("list_todo_alerts");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  // A set, because the order of the list is not what is tested here.
  std::set<std::string> rung;
  for (const auto& alert : *listed) rung.insert(alert["todoUid"].get<std::string>());
  EXPECT_EQ(rung, (std::set<std::string>{"tu0", "tu1"}));

  // An event reminder of an occurrence in 2300 and one in year 1, snoozed for no time: each rings with the time of
  // its own begin, and is listed with its texts as they were stored.
  for (const auto& [uid, begin] : {std::pair<std::string, std::string>{"far", "2300-01-01T07:30:00+00:00"},
                                   std::pair<std::string, std::string>{"early", "0001-01-01T18:05:00+00:00"}}) {
    fired_event_row(uid, "'" + begin + "'");
    ASSERT_TRUE(call("snooze_calendar_alert", snooze_args(uid, 0, "e-" + uid))) << uid;
  }
  // A snooze of zero minutes ends at the system clock's now, so the pass, left in 2024 above, is
  // moved a minute beyond it.
  wall.set(std::chrono::system_clock::now() + 1min);
  EXPECT_EQ(pass().fired_events, 2u);
  auto events = call("list_calendar_alerts");
  ASSERT_TRUE(events);
  std::set<std::string> begins;
  for (const auto& alert : *events) begins.insert(alert["eventUid"].get<std::string>() + "|" + alert["beginTime"].get<std::string>());
  EXPECT_EQ(begins, (std::set<std::string>{"early|0001-01-01T18:05:00+00:00", "far|2300-01-01T07:30:00+00:00"}));
  std::set<std::string> bodies;
  for (const auto& notice : notices_after_settling(2 + 2)) bodies.insert(notice.body);
  EXPECT_TRUE(bodies.contains("07:30 · Room")) << ::testing::PrintToString(bodies);
  EXPECT_TRUE(bodies.contains("18:05 · Room")) << ::testing::PrintToString(bodies);
}

TEST_F(AlertCommands, DismissAllLeavesSnoozesAndAlwaysAnnounces) {
  // With no rows at all the command still succeeds and announces a change, with a null account
  // because it is not given one.
  ASSERT_TRUE(call("dismiss_all_calendar_alerts"));
  EXPECT_EQ(change_events(), std::vector<std::string>{R"(calendar:{"account_id":null})"});
  fired_event_row("u1");
  fired_event_row("u2");
  exec(pool, "UPDATE calendar_alerts SET state = 'snoozed', snooze_until = '2030-01-01T00:00:00+00:00' WHERE event_uid = 'u2'");
  ASSERT_TRUE(call("dismiss_all_calendar_alerts"));
  // The inner query sorts by uid so that the joined text has u1 first. A fired row is dismissed,
  // while a snoozed one keeps both its state and its instant.
  EXPECT_EQ(q("SELECT group_concat(state || ':' || COALESCE(snooze_until, '-')) FROM "
              "(SELECT * FROM calendar_alerts ORDER BY event_uid)"),
            "dismissed:-,snoozed:2030-01-01T00:00:00+00:00");
  EXPECT_EQ(call("list_todo_alerts")->dump(), "[]");
  EXPECT_EQ(call("get_notification_platform_unavailable_reason")->dump(), "null");
}

TEST_F(AlertCommands, TheReminderWindowIsBuiltOnceInTheUsersLanguage) {
  struct Case {
    const char* locale;
    const char* title;
  };
  // "ko-KR" and "en_US" show that a region after either separator is accepted. "fr" has no title
  // of its own and gets the Korean one.
  const Case cases[] = {{"ko-KR", "미리 알림"}, {"en_US", "Reminders"}, {"ja", "リマインダー"}, {"fr", "미리 알림"}};
  // The main window needs a known frame before the first opening, or there would be nothing to
  // place the new window over.
  ASSERT_TRUE(app.set_outer_geometry("main", {2, 200, 100, 2000, 1600}));
  for (const auto& c : cases) {
    auto set = run(settings::SettingsRepo(pool).set("general", "locale", c.locale));
    ASSERT_TRUE(set);
    ASSERT_TRUE(call("open_reminder_alerts_window"));
    auto window = app.window("reminder-alerts");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, c.title);
    EXPECT_EQ(window->url, "/reminder-alerts");
    EXPECT_EQ(window->width, 480);
    EXPECT_EQ(window->height, 600);
    EXPECT_EQ(window->min_width, 480);
    EXPECT_EQ(window->min_height, 600);
    EXPECT_EQ(window->overlay_title_bar, (platform::OverlayTitleBar{12, 22}));
    EXPECT_FALSE(window->parent);
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->centered);  // over the main window's frame
    // Asked again: the same window, not re-titled.
    auto set_other = run(settings::SettingsRepo(pool).set("general", "locale", "en"));
    ASSERT_TRUE(set_other);
    // The locale is now "en", so a window built anew would have the English title; the old title
    // shows that the open one was reused.
    ASSERT_TRUE(call("open_reminder_alerts_window"));
    EXPECT_EQ(app.window("reminder-alerts")->title, c.title);
    // The title is chosen when the window is built, so it must be closed for the next locale to
    // take effect.
    ASSERT_TRUE(app.close_window("reminder-alerts"));
  }
  ASSERT_TRUE(app.close_window("main"));
  ASSERT_TRUE(call("open_reminder_alerts_window"));
  EXPECT_TRUE(app.window("reminder-alerts")->centered);  // no app window: the middle of the screen
}

TEST_F(AlertCommands, ASnoozeOfZeroFiresOnTheWakePassAndAThreeSecondSnoozeBeforeTheMinute) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  // This clock stands still until advance is called, so nothing below rings through time passing
  // by itself.
  rt::ManualClock clock;
  // A little ahead of the real clock the commands read, so that a snooze of zero minutes is due at once.
  const auto start =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 2s);
  rt::ManualWallClock moving(start, clock);
  fired_event_row("u1");
  // Fired just now by the scheduler's clock, so that its purge keeps the row.
  const auto fired_now =
      calendar::storage::alert_utc_text(std::chrono::time_point_cast<std::chrono::microseconds>(moving.now()));
  exec(pool, "UPDATE calendar_alerts SET fired_at = '" + fired_now + "', created_at = '" + fired_now + "'");
  // Holds pointers to the two local clocks, so the loop must have ended before this function
  // returns.
  calendar::reminders::ReminderContext context{app, pool, &clock, &moving};
  // The loop waits on the same reminder_wake that the commands notify through state.
  auto loop = rt::spawn(calendar::reminders::run_reminder_scheduler(context, state->reminder_wake));
  // Without this wait the first pass could pick up the snooze by itself, and the test would not
  // show that the wake caused a pass.
  ASSERT_TRUE(clock.wait_for_timers(1));  // the first pass is over: the loop sleeps

  ASSERT_TRUE(call("snooze_calendar_alert", snooze_args("u1", 0, "e-u1")));  // due at once; the wake runs a pass
  // The clock has not been advanced since the loop went to sleep, so the ring can only come from
  // the wake.
  ASSERT_TRUE(testing_support::poll_until([&] { return main_events().size() == 1; }));
  EXPECT_EQ(q("SELECT state FROM calendar_alerts"), "fired");

  // A todo reminder snoozed to three seconds ahead: the command's wake makes the scheduler sleep until then, not
  // for the rest of its minute. Time moves a second at a time; the snooze must ring within a few of them.
  exec(pool,
       "INSERT INTO todo_alerts (account_id, todo_id, todo_uid, alarm_time, state, fired_at, created_at) VALUES "
       "('acc', 't1', 'tu1', '2024-05-01T09:50:00+00:00', 'fired', '" + fired_now + "', 'x')");
  // Counted from the scheduler's clock, not the system's. Snoozes are stored in whole seconds, so
  // the instant may lie a little less than three seconds ahead.
  const auto three_ahead = calendar::storage::alert_utc_text(
      std::chrono::time_point_cast<std::chrono::microseconds>(moving.now() + 3s));
  ASSERT_TRUE(call("snooze_todo_alert", {{"accountId", "acc"}, {"todoUid", "tu1"}, {"todoId", "t1"},
                                         {"alarmTime", "2024-05-01T09:50:00+00:00"}, {"snoozeUntil", three_ahead}}));
  bool rang = false;
  // At most ten seconds pass, far less than the loop's usual minute, so a ring within them shows
  // that the sleep was cut short.
  for (int second = 0; second < 10 && !rang; ++second) {
    clock.advance(1s);
    // The loop runs on other threads; up to 300 ms of real time let it act on one second before
    // the next is added.
    rang = testing_support::poll_until([&] { return main_events().size() == 2; }, 300ms);
  }
  EXPECT_TRUE(rang);
  // The count alone would not tell which reminder rang second; the event's name does.
  EXPECT_EQ(main_events().back().first, "todo:reminder_fire");
  // Aborting just asks the loop to stop. The join after it waits for the end, while the context
  // and the clocks it uses still exist.
  loop.abort();
  (void)rt::block_on(rt::process_runtime().executor(), loop.join());
}

}  // namespace
}  // namespace brimlet::test

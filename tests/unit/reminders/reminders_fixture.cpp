#include "unit/reminders/reminders_fixture.h"

#include "calendar/storage/mappers.h"
#include "rt/task.h"

namespace brimlet::test {

void SetWallClock::set(std::string_view utc_text) {
  auto parsed = calendar::storage::parse_utc_ts(utc_text);
  if (!parsed) throw std::runtime_error(parsed.error());
  set(std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed));
}

RemindersTest::RemindersTest() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  pool = migrated_pool(dir.path());
  exec(pool,
       "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
       "('acc', 'a@example.org', 'A', 'imap', 'x', 'x');"
       "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
       "('cal', 'acc', 'Work', '/dav/cal/', 'x', 'x')");
  EXPECT_TRUE(app.create_window("main").has_value());
  app.observe_deliveries([this](const platform::EventDelivery& d) {
    if (d.window != std::optional<std::string>("main")) return;
    std::lock_guard lock(events_mutex);
    delivered.emplace_back(d.event, d.payload->dump());
  });
}

RemindersTest::~RemindersTest() { calendar::tz::set_local_zone(std::nullopt); }

void RemindersTest::add_event(const std::string& id, const std::string& begin, const std::string& end,
                              const std::string& ical, bool all_day, const std::string& extra_columns,
                              const std::string& extra_values) {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  auto stmt = conn->get().prepare("INSERT INTO events (id, calendar_id, account_id, uid, dtstart, summary, ical_data, "
                                  "all_day, created_at, updated_at" +
                                  extra_columns + ") VALUES (?, 'cal', 'acc', ?, ?, ?, ?, ?, 'x', 'x'" + extra_values +
                                  ")");
  ASSERT_TRUE(stmt) << stmt.error().text();
  stmt->bind_all(id, "uid-" + id, begin, "Title " + id, ical, all_day);
  ASSERT_TRUE(stmt->run());
  auto inst = conn->get().prepare("INSERT INTO instances (event_id, begin_time, end_time) VALUES (?, ?, ?)");
  ASSERT_TRUE(inst);
  inst->bind_all(id, begin, end);
  ASSERT_TRUE(inst->run());
}

void RemindersTest::add_todo(const std::string& id, const std::optional<std::string>& due, const std::string& ical,
                             const std::string& status) {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  auto stmt = conn->get().prepare(
      "INSERT INTO todos (id, calendar_id, account_id, uid, summary, due, ical_data, status, created_at, updated_at) "
      "VALUES (?, 'cal', 'acc', ?, ?, ?, ?, ?, 'x', 'x')");
  ASSERT_TRUE(stmt) << stmt.error().text();
  stmt->bind_all(id, "uid-" + id, "Todo " + id, due, ical, status);
  ASSERT_TRUE(stmt->run());
}

calendar::reminders::PassOutcome RemindersTest::pass() {
  calendar::reminders::ReminderContext context{app, pool, &rt::system_clock(), &wall, instant_alarms, alarm_schedule};
  return rt::block_on(rt::process_runtime().executor(), calendar::reminders::run_reminder_pass(context));
}

std::vector<std::pair<std::string, std::string>> RemindersTest::main_events() const {
  std::lock_guard lock(events_mutex);
  return delivered;
}

std::vector<platform::notifications::Notice> RemindersTest::notices_after_settling(std::size_t expected) {
  auto service = app.notifications();
  EXPECT_TRUE(testing_support::poll_until([&] { return service->posted_count() >= expected; }));
  return service->posted();
}

std::string event_ical(const std::string& uid, const std::vector<std::string>& triggers) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\n";
  for (const auto& trigger : triggers)
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER" + trigger + "\r\nEND:VALARM\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string todo_ical(const std::string& uid, const std::string& due_line, const std::vector<std::string>& triggers) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\n" + due_line + "\r\n";
  for (const auto& trigger : triggers)
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER" + trigger + "\r\nEND:VALARM\r\n";
  return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

}  // namespace brimlet::test

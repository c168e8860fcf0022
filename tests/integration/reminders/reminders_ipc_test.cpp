// Reminders in the running program (local zone Asia/Seoul): an event stored through the calendar store's own
// upsert that began ten minutes ago, ends in fifty and has a 15-minutes-before alarm fires at the first pass,
// posts its notice (written to the notice log of the headless notification service), is listed and dismissed,
// and after a kill and a restart never fires again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>

#include "calendar/coverage.h"
#include "calendar/storage/events.h"
#include "db/sqlite.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/run_sync.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::Sandbox;
namespace storage = calendar::storage;

std::vector<Json> notice_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// "YYYY-MM-DDTHH:MM:00" in UTC, whole minutes from now.
std::string utc_minutes_from_now(int minutes) {
  const auto at = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) + std::chrono::minutes(minutes);
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss clock{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()));
  return text;
}

TEST(RemindersIpc, AnAlarmFiresOnceListsDismissesAndStaysQuietAfterAKill) {
  const auto log = std::filesystem::temp_directory_path() / ("brimlet-reminder-notices-" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  Sandbox sandbox{{.prefix = "brimlet-reminders",
                   .machine = std::string("reminders-machine"),
                   .env = {{"TZ", "Asia/Seoul"}, {"BRIMLET_NOTIFICATION_LOG", log.string()}}}};
  {
    auto first = testing::start(sandbox, "setup");
    ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
    first->stop();
  }
  {
    auto conn = testing::open_app_db(sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
        "'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES ('cal', 'acc', 'Work', "
        "'/dav/cal/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
  }
  {
    auto pool = testing::open_app_pool(sandbox);
    storage::EventValues event;
    event.calendar_id = "cal";
    event.account_id = "acc";
    event.uid = "review";
    event.summary = "Design review";
    event.location = "Room 4";
    event.dtstart = utc_minutes_from_now(-10);
    event.dtend = utc_minutes_from_now(50);
    event.event_timezone = "UTC";
    event.ical_data = "BEGIN:VEVENT\r\nUID:review\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                      "END:VEVENT\r\n";
    asio::io_context ctx;
    auto id = testing::run_on_context(ctx, storage::save_event_with_recurrence(pool, event, std::nullopt, std::nullopt));
    ASSERT_TRUE(id) << id.error();
    // Its occurrences, as a synchronisation writes them after saving.
    auto expanded = testing::run_on_context(ctx, calendar::coverage::expand_all_with_coverage(pool, "acc"));
    ASSERT_TRUE(expanded) << expanded.error();
  }

  auto instance = testing::start(sandbox, "instance");
  ASSERT_TRUE(testing_support::poll_until([&] { return notice_lines(log).size() == 1; }, 20s));
  const auto notice = notice_lines(log)[0];
  EXPECT_EQ(notice["title"], "Design review");
  EXPECT_EQ(notice["category"], "calendar");
  const std::string body = notice["body"];
  EXPECT_TRUE(body.ends_with(" · Room 4")) << body;
  const auto target = Json::parse(notice["extra"]["target"].get<std::string>());
  EXPECT_EQ(target["domain"], "calendar");
  EXPECT_EQ(target["event_uid"], "review");

  auto listed = call(sandbox, "list_calendar_alerts", Json::object());
  ASSERT_EQ(listed.code, 0);
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  const auto alert = listed.value[0];
  EXPECT_EQ(alert["alarmTime"], target["alarm_time"]);
  const Json key{{"accountId", alert["accountId"]},
                 {"eventUid", alert["eventUid"]},
                 {"instanceBegin", alert["instanceBegin"]},
                 {"alarmTime", alert["alarmTime"]}};
  ASSERT_EQ(call(sandbox, "dismiss_calendar_alert", key).code, 0);
  EXPECT_EQ(call(sandbox, "list_calendar_alerts", Json::object()).value, Json::array());
  auto again = call(sandbox, "dismiss_calendar_alert", key);
  EXPECT_NE(again.code, 0);
  EXPECT_EQ(again.value.value("detail", ""), "calendar alert not found or no longer actionable") << again.value.dump();

  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  auto restarted = testing::start(sandbox, "restarted");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  // The first pass runs at start; a wake makes sure a second one has run too before looking.
  ASSERT_EQ(call(sandbox, "dismiss_all_calendar_alerts", Json::object()).code, 0);
  EXPECT_FALSE(testing_support::poll_until([&] { return notice_lines(log).size() > 1; }, 3s));
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace brimlet

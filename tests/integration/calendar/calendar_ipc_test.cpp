// The calendar view's listing over IPC on a running instance (local zone Asia/Seoul) whose account holds a
// weekly series across Berlin's change with an excluded date, a moved and a cancelled exception and a reminder,
// a daily all-day series and a single event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/storage/events.h"
#include "db/sqlite.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/run_sync.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::Sandbox;
namespace storage = calendar::storage;

std::string save(db::pool::PoolHandle pool, storage::EventValues v, std::optional<std::string> recurrence_id = std::nullopt) {
  v.calendar_id = "cal";
  v.account_id = "acc";
  asio::io_context ctx;
  auto id = testing::run_on_context(ctx, storage::save_event_with_recurrence(pool, v, recurrence_id, std::nullopt));
  EXPECT_TRUE(id) << id.error();
  return id ? *id : "";
}

TEST(CalendarIpc, ListsTheSeededAccountsOccurrences) {
  Sandbox sandbox{{.prefix = "brimlet-calendar", .machine = std::string("calendar-machine"), .env = {{"TZ", "Asia/Seoul"}}}};
  auto instance = testing::start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  auto pool = testing::open_app_pool(sandbox);
  {
    auto conn = testing::open_app_db(sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
        "'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES ('cal', 'acc', 'Work', "
        "'/dav/cal/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
  }
  storage::EventValues weekly;
  weekly.uid = "weekly";
  weekly.summary = "Standup";
  weekly.dtstart = "2024-03-18T09:00:00";
  weekly.dtend = "2024-03-18T09:30:00";
  weekly.event_timezone = "Europe/Berlin";
  weekly.rrule = "FREQ=WEEKLY;BYDAY=MO,WE";
  weekly.exdate = "2024-03-25T09:00:00";
  weekly.ical_data = "BEGIN:VEVENT\r\nUID:weekly\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  save(pool, weekly);
  storage::EventValues moved = weekly;
  moved.rrule.reset();
  moved.exdate.reset();
  moved.summary = "Standup (moved)";
  moved.dtstart = "2024-04-01T11:00:00";
  moved.dtend = "2024-04-01T11:30:00";
  save(pool, moved, "2024-04-01T09:00:00");
  storage::EventValues cancelled = moved;
  cancelled.status = "CANCELLED";
  cancelled.dtstart = "2024-04-03T09:00:00";
  save(pool, cancelled, "2024-04-03T09:00:00");
  storage::EventValues daily;
  daily.uid = "daily";
  daily.summary = "All day";
  daily.dtstart = "2024-04-06";
  daily.dtend = "2024-04-07";
  daily.all_day = true;
  daily.rrule = "FREQ=DAILY;COUNT=2";
  save(pool, daily);
  storage::EventValues single;
  single.uid = "single";
  single.summary = "Once";
  single.dtstart = "2024-03-26T10:00:00Z";
  single.dtend = "2024-03-26T11:00:00Z";
  save(pool, single);

  const Json request{{"account_id", "acc"}, {"start", "2024-03-25T00:00:00.000Z"}, {"end", "2024-04-08T00:00:00.000Z"}};
  auto listed = call(sandbox, "list_event_instances", {{"request", request}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::vector<std::string> seen;
  for (const auto& row : listed.value)
    seen.push_back(row["begin_time"].get<std::string>() + " " + row["summary"].get<std::string>() + " " +
                   row["alarms"].dump() + " " + (row["recurrence_id"].is_null() ? "-" : row["recurrence_id"].get<std::string>()));
  const std::vector<std::string> expected = {
      "2024-03-26T10:00:00Z Once [] -",
      "2024-03-27T08:00:00Z Standup [-900] 2024-03-27T09:00:00",
      "2024-04-01T09:00:00Z Standup (moved) [] 2024-04-01T09:00:00",
      "2024-04-05T15:00:00Z All day [] 2024-04-06",
      "2024-04-06T15:00:00Z All day [] 2024-04-07",
  };
  EXPECT_EQ(seen, expected);

  auto masters = call(sandbox, "list_events", {{"request", request}});
  ASSERT_EQ(masters.code, 0) << masters.value.dump();
  EXPECT_EQ(masters.value.size(), 3u);

  // Bad input: no end is refused for its argument, an unknown account lists nothing.
  auto refused = call(sandbox, "list_event_instances", {{"request", {{"account_id", "acc"}, {"start", "x"}}}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.value.dump().find("request"), std::string::npos) << refused.value.dump();
  auto unknown = call(sandbox, "list_event_instances",
                      {{"request", {{"account_id", "nobody"}, {"start", "2024-03-25T00:00:00.000Z"}, {"end", "2024-04-08T00:00:00.000Z"}}}});
  ASSERT_EQ(unknown.code, 0) << unknown.value.dump();
  EXPECT_EQ(unknown.value.dump(), "[]");
}

}  // namespace
}  // namespace brimlet

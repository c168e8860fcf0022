#pragma once
// The event commands' fixture: the shared account and scripted connection, with a Radicale event collection
// (`cal`), a read-only and a todo calendar (`ro`, `tasks`), a Google account's calendar, and the event and series
// commands.
#include "calendar/sync/single_calendar.h"
#include "calendar/tz/zone.h"
#include "commands/calendar/attachment_download.h"
#include "commands/calendar/attachment_upload.h"
#include "commands/calendar/attendee_learning.h"
#include "commands/mail/compose_grants.h"
#include "dav_commands_fixture.h"
#include "mail/outbox/settle.h"
#include "sync/neighbours.h"

namespace brimlet::commands {
namespace {

class EventCommands : public DavCommands {
 protected:
  void SetUp() override {
    DavCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                     "updated_at) VALUES ('gm', 'g@gmail.example', 'G', 'gmail', 'oauth', 0, 't', 't')");
    cal = calendar("work", "event");
    ro = calendar("shared", "event", "read-only");
    tasks = calendar("tasks", "todo");
    if (HasFailure()) return;
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, created_at, updated_at) VALUES "
                     "('gcal', 'gm', 'G', 'g@gmail.example', 'event', 't', 't')");
    register_calendar_events(registry);
    register_calendar_series(registry);
    listen({"db:calendar_changed", "db:calendar_sync_failed", "calendar:auto_sync_started",
            "calendar:auto_sync_completed", "db:contacts_changed"});
  }

  // Under the signed-in account unless another is named.
  std::string create(Json request, const std::string& account = "") {
    auto created =
        call("create_event", {{"accountId", account.empty() ? account_id : account}, {"request", std::move(request)}});
    EXPECT_TRUE(created) << created.error().value.dump();
    return created ? created->get<std::string>() : "";
  }
  Json timed(const std::string& summary) const {
    return {{"calendar_id", cal},         {"summary", summary}, {"dtstart", "2025-03-10T09:00:00"},
            {"dtend", "2025-03-10T10:00:00"}, {"all_day", false},   {"alarms", {-900, 0}},
            {"attendees", Json::array()}};
  }
  // The server's copy of a row's resource; empty when it has none.
  std::string resource_url(const std::string& event_id) {
    auto url = q("SELECT url FROM events WHERE id = '" + event_id + "'");
    return url.starts_with("/") ? *base + url : url;
  }
  std::string server_text(const std::string& event_id) { return server_text_at(resource_url(event_id)); }
  // A "db:calendar_sync_failed" with this operation and status has been sent.
  bool sync_failed(const std::string& op, int status) {
    const std::string name = "db:calendar_sync_failed ";
    for (const auto& line : seen()) {
      if (!line.starts_with(name)) continue;
      auto payload = Json::parse(line.substr(name.size()));
      if (payload["op"] == op && payload["status"] == status) return true;
    }
    return false;
  }
  bool pushed(const std::string& event_id) {
    return eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + event_id + "'") == "ok"; }, 15s);
  }
  // "db:calendar_changed" of the signed-in account, as the page receives it.
  std::string calendar_changed() const { return "db:calendar_changed {\"account_id\":\"" + account_id + "\"}"; }

  std::string cal, ro, tasks;  // the program's ids of the work, read-only and todo calendars
};

// The suite with the computer in the zone the test is instantiated with.
class EventCommandsInZone : public EventCommands, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    brimlet::calendar::tz::set_local_zone(brimlet::calendar::tz::find(GetParam()));
    EventCommands::SetUp();
  }
  void TearDown() override {
    EventCommands::TearDown();
    brimlet::calendar::tz::set_local_zone(std::nullopt);
  }
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace
}  // namespace brimlet::commands

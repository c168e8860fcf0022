// Items made here keep the full address they were first sent to, while pulled ones keep the server's path. Another
// client's newer copy of such an item that the program cannot read must list it out of date at the next pass, as it
// does an item first pulled from the server: left listed clean under our older version, the row would hide that the
// server holds something newer. The running program against the fake backend's DAV side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class UnreadableMadeHere : public FakeDavProgram {};

TEST_F(UnreadableMadeHere, ANewerCopyThatCannotBeReadListsAnItemCreatedHereOutOfDate) {
  sign_in();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "work"}, {"displayname", "Work"}, {"components", {"VEVENT", "VTODO"}},
                                {"resources", Json::array()}}}}});
  const std::string work = switch_on("work");
  ASSERT_FALSE(work.empty());
  ASSERT_EQ(sync().code, 0);

  const auto todo_made = call(*sandbox, "create_todo", {{"accountId", account_id},
                                                        {"request", {{"calendar_id", work}, {"summary", "File the report"},
                                                                     {"priority", 0}}}});
  ASSERT_EQ(todo_made.code, 0) << todo_made.value.dump();
  const Json event_request{{"calendar_id", work}, {"summary", "Planning"}, {"dtstart", "2027-01-05T09:00:00Z"},
                           {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                           {"attendees", Json::array()}};
  const auto event_made = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", event_request}});
  ASSERT_EQ(event_made.code, 0) << event_made.value.dump();
  const struct {
    const char* table;
    std::string id;
  } made[] = {{"todos", id_of(todo_made)}, {"events", id_of(event_made)}};
  const auto clean = [&](const auto& m) {
    return q(std::string("SELECT dirty = 0 AND etag IS NOT NULL FROM ") + m.table + " WHERE id = '" + m.id + "'") == "1";
  };
  for (const auto& m : made) ASSERT_TRUE(eventually([&] { return clean(m); }, 30s)) << m.table;

  for (const auto& m : made) {
    const std::string uid = q(std::string("SELECT uid FROM ") + m.table + " WHERE id = '" + m.id + "'");
    const Json edited = fake.control("POST", "/__fake/dav/other", {{"uid", uid}, {"marker", "theirs"}, {"unreadable", true}});
    ASSERT_TRUE(edited.value("found", false)) << edited.dump();
  }
  ASSERT_EQ(sync().code, 0);

  const Json todo = listed_todo(made[0].id), event = listed_event(made[1].id);
  EXPECT_TRUE(todo["push_status"].value("out_of_date", false)) << todo.dump();
  EXPECT_TRUE(event["push_status"].value("out_of_date", false)) << event.dump();
}

}  // namespace
}  // namespace brimlet::testing

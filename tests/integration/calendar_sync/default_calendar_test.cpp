// Which calendar a new user's sign-in switches on, on the fake's DAV side: the one the server names as the user's
// default; else the first listed one that holds events, past empty calendars listed before it and a to-do list the
// server reports as taking events too, which becomes the to-dos' default beside it. Its events are listed after the
// first pass.
#include <set>
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

Json calendar(const std::string& name, const Json& resources, const Json& components = Json::array({"VEVENT"})) {
  return {{"name", name}, {"displayname", name}, {"components", components}, {"resources", resources}};
}
Json holding(const std::string& uid, const std::string& summary) {
  return Json::array({{{"name", uid + ".ics"}, {"data", one_event(uid, summary)}}});
}

struct Layout {
  const char* name;
  Json calendars;
  Json server_default;  // the calendar the server names, or null
  const char* expected;
  // On a server that types no collection for to-dos alone, the first listed one holding to-dos is their default.
  const char* todo_default = nullptr;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class NewUsersDefault : public FakeDavProgram, public ::testing::WithParamInterface<Layout> {};

TEST_P(NewUsersDefault, TheCalendarHoldingTheEventsIsOnAfterSignIn) {
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", GetParam().calendars}, {"default", GetParam().server_default}});
  sign_in();
  const std::string wanted = "/" + std::string(GetParam().expected) + "/";
  std::set<std::string> expected{GetParam().expected};
  if (GetParam().todo_default) expected.insert(GetParam().todo_default);
  Json chosen;
  std::set<std::string> defaults;  // the names of the default calendars, each switched on
  ASSERT_TRUE(eventually([&] {
    const Json listed = call(*sandbox, "list_calendars", {{"accountId", account_id}}).value;
    defaults.clear();
    for (const auto& c : listed) {
      if (!c.is_object() || !c.value("is_default", false) || c.value("calendar_type", "") == "todo") continue;
      defaults.insert((c.value("is_sync", false) ? "" : "off: ") + c.value("name", ""));
      if (c.value("url", "").find(wanted) != std::string::npos) chosen = c;
    }
    // The to-dos' default may be settled by a later pass than the events' (a list whose queries fail is passed
    // over there), so the wait is for both.
    return chosen.is_object() && chosen.value("is_sync", false) && defaults == expected;
  }, std::chrono::seconds(30)))
      << call(*sandbox, "list_calendars", {{"accountId", account_id}}).value.dump();
  EXPECT_EQ(defaults, expected);
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  const Json window{{"account_id", account_id}, {"start", "2027-01-01T00:00:00.000Z"}, {"end", "2027-02-01T00:00:00.000Z"}};
  const Json listed = call(*sandbox, "list_events", {{"request", window}}).value;
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("summary", ""), "Standup") << listed.dump();
}

const Json kTodoOnly = Json::array(
    {{{"name", "milk.ics"},
      {"data", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:milk\r\n"
               "DTSTAMP:20270101T000000Z\r\nSUMMARY:Buy milk\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"}}});

INSTANTIATE_TEST_SUITE_P(
    Layouts, NewUsersDefault,
    ::testing::Values(
        Layout{"FirstWithEventsPastEmptyOnes",
               Json::array({calendar("phone-r1", Json::array()), calendar("phone-r2", Json::array()),
                            calendar("work", holding("standup", "Standup")), calendar("later", Json::array())}),
               nullptr, "work"},
        // Every collection reported as taking events and to-dos, the to-do list listed first.
        Layout{"TaskListListedFirst",
               Json::array({calendar("tasks", kTodoOnly, Json::array({"VEVENT", "VTODO"})),
                            calendar("calendar", holding("standup", "Standup"), Json::array({"VEVENT", "VTODO"}))}),
               nullptr, "calendar", "tasks"},
        // The same, the first list holding to-dos failing every query: passed over for the next one.
        Layout{"AListWhoseQueriesFail",
               Json::array({[] {
                              Json c = calendar("chores", kTodoOnly, Json::array({"VEVENT", "VTODO"}));
                              c["failing_queries"] = 500;
                              return c;
                            }(),
                            calendar("errands", kTodoOnly, Json::array({"VEVENT", "VTODO"})),
                            calendar("calendar", holding("standup", "Standup"), Json::array({"VEVENT", "VTODO"}))}),
               nullptr, "calendar", "errands"},
        Layout{"TheServersOwnDefault",
               Json::array({calendar("first", holding("old", "Old plan")), calendar("empty", Json::array()),
                            calendar("main", holding("standup", "Standup"))}),
               "main", "main"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The to-do default is chosen once: a home of four collections typed as taking events and to-dos, none holding a
// to-do, is asked at the sign-in's discovery; the passes after it, with nothing new on the server, ask no
// collection whether it holds to-dos (before, each switched-off one at every pass, for as long as there were none).
class TodoDefaultChoice : public FakeDavProgram {};

TEST_F(TodoDefaultChoice, AnUnchangedPassOfFourMixedCollectionsWithoutToDosAsksNoQuery) {
  const Json mixed = Json::array({"VEVENT", "VTODO"});
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", Json::array({calendar("home", holding("standup", "Standup"), mixed),
                                           calendar("family", Json::array(), mixed),
                                           calendar("trips", Json::array(), mixed),
                                           calendar("club", Json::array(), mixed)})},
                {"default", nullptr}});
  const auto todo_queries = [&](std::int64_t after) {
    int n = 0;
    for (const auto& r : fake.journal(after))
      if (r.method == "REPORT" && r.body.find("comp-filter name=\"VTODO\"/>") != std::string::npos) ++n;
    return n;
  };
  sign_in();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : call(*sandbox, "list_calendars", {{"accountId", account_id}}).value)
      if (c.is_object() && c.value("is_default", false) && c.value("is_sync", false)) return true;
    return false;
  }, std::chrono::seconds(30)));
  // The sign-in asked the three switched-off collections (the default's own to-dos are read from the store).
  ASSERT_TRUE(eventually([&] { return todo_queries(0) >= 3; }, std::chrono::seconds(30))) << todo_queries(0);
  auto first = sync();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  const auto before = fake.journal().empty() ? 0 : fake.journal().back().id;
  auto unchanged = sync();
  ASSERT_EQ(unchanged.code, 0) << unchanged.value.dump();
  EXPECT_EQ(todo_queries(before), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE is_default = 1 AND calendar_type = 'mixed'"), "1");

  // A collection that appears later is a reason to choose again: one holding a to-do becomes the to-dos' default.
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", Json::array({calendar("home", holding("standup", "Standup"), mixed),
                                           calendar("family", Json::array(), mixed),
                                           calendar("trips", Json::array(), mixed),
                                           calendar("club", Json::array(), mixed),
                                           calendar("chores", kTodoOnly, mixed)})},
                {"default", nullptr}});
  auto grown = sync();
  ASSERT_EQ(grown.code, 0) << grown.value.dump();
  EXPECT_EQ(q("SELECT is_default || is_sync FROM calendars WHERE url LIKE '%/chores/'"), "11");
}

}  // namespace
}  // namespace brimlet::testing

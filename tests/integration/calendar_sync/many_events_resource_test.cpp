// A CalDAV resource holding 2,000 events of their own UIDs (what some servers keep for an imported calendar), next
// to the same number of events as resources of their own: its rows keep their own parts, not the resource 2,000
// times over, so the store grows and the pulls take about what the separate resources cost; an edit of one of its
// events goes back to the server with all the others, and deleting one leaves the others there. A task list's
// resource of 2,000 to-dos is stored the same way.
#include <algorithm>
#include <chrono>
#include <string>

#include "fake_dav_program.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 2000;

class ManyEventsResource : public FakeDavProgram {
 protected:
  long long store_bytes() const {
    return std::stoll(q("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"));
  }
  double timed_sync() const {
    const auto started = Clock::now();
    auto synced = sync();
    EXPECT_EQ(synced.code, 0) << synced.value.dump();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  // An unchanged pass, the fastest of three: the user's sync waits for a pass the program runs by itself (its
  // scheduler's tick once the network is found up), which says nothing of what an unchanged pass costs.
  double unchanged_pass() const {
    double fastest = timed_sync();
    for (int i = 0; i < 2; ++i) fastest = std::min(fastest, timed_sync());
    return fastest;
  }
};

TEST_F(ManyEventsResource, StoresAndPullsLikeTheSameEventsAsSeparateResources) {
  sign_in();
  Json separate = Json::array();
  std::string together;
  for (int i = 0; i < kEvents; ++i) {
    separate.push_back({{"name", "s" + std::to_string(i) + ".ics"}, {"data", imported_calendar(imported_vevent("s" + std::to_string(i), i))}});
    together += imported_vevent("t" + std::to_string(i), i);
  }
  const std::string resource = imported_calendar(together);
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "separate"}, {"displayname", "Separate"}, {"resources", separate}},
                               {{"name", "together"}, {"displayname", "Together"},
                                {"privileges", {"read", "write-content"}},
                                {"resources", Json::array({{{"name", "all.ics"}, {"data", resource}}})}}}}});

  // Switching a calendar on starts its first pull: timed from the switch to the last row stored.
  const auto first_pull = [&](const std::string& name, std::string& id) {
    const auto started = Clock::now();
    id = switch_on(name);
    EXPECT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + id + "'") ==
                                        std::to_string(kEvents); }, 300s, 50ms));
    auto settled = sync();  // waits for the pass the switch started, whose expansion follows the rows
    EXPECT_EQ(settled.code, 0) << settled.value.dump();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  std::string separate_id, together_id;
  const long long before = store_bytes();
  const double separate_first = first_pull("separate", separate_id);
  const long long separate_growth = store_bytes() - before;
  const double separate_again = unchanged_pass();

  const long long between = store_bytes();
  const double together_first = first_pull("together", together_id);
  const long long together_growth = store_bytes() - between;
  const double both_again = unchanged_pass();

  const long long stored_text =
      std::stoll(q("SELECT SUM(LENGTH(ical_data)) FROM events WHERE calendar_id = '" + together_id + "'"));
  EXPECT_LT(stored_text, 3 * static_cast<long long>(resource.size())) << "the rows keep the resource many times";
  EXPECT_LT(together_growth, 2 * separate_growth + (1 << 20))
      << "one resource grew the store by " << together_growth << " bytes, separate ones by " << separate_growth;
  // The sanitizer build's times vary from run to run: a second of slack on top of the factor.
  EXPECT_LT(together_first, 2 * separate_first + 1.0) << together_first << " s against " << separate_first << " s";
  EXPECT_LT(both_again - separate_again, 2 * separate_again + 1.0)
      << "an unchanged pass took " << both_again << " s with the resource, " << separate_again << " s without";
  // Each row's part is its own event: the event's summary is in it, another's is not.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + together_id +
              "' AND LENGTH(ical_data) - LENGTH(REPLACE(ical_data, 'BEGIN:VEVENT', '')) = 12 "
              "AND INSTR(ical_data, 'UID:' || uid || CHAR(13)) > 0"),
            std::to_string(kEvents));

  // An edit of one event of the resource is sent with every other event of it.
  const std::string edited = q("SELECT id FROM events WHERE calendar_id = '" + together_id + "' AND uid = 't7'");
  auto updated = retitle_event(edited, "Edited");
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  std::string on_server;
  ASSERT_TRUE(eventually(
      [&] {
        on_server = fake.control("GET", "/__fake/dav/state")["calendars"]["together"]["resources"]["all.ics"]["data"];
        return on_server.find("SUMMARY:Edited") != std::string::npos;
      },
      60s));
  int uids = 0;
  for (auto at = on_server.find("\nUID:t"); at != std::string::npos; at = on_server.find("\nUID:t", at + 1)) ++uids;
  EXPECT_EQ(uids, kEvents) << "the other events of the resource were lost on the server";
  EXPECT_EQ(on_server.find("SUMMARY:Imported 7\r\n"), std::string::npos) << "the old copy of the edited event went too";

  // Deleting one event of it keeps the others on the server: the resource is written again without that one.
  const std::string gone = q("SELECT id FROM events WHERE calendar_id = '" + together_id + "' AND uid = 't9'");
  auto deleted = call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", gone}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually(
      [&] {
        const auto state = fake.control("GET", "/__fake/dav/state")["calendars"]["together"]["resources"];
        on_server = state.contains("all.ics") ? state["all.ics"]["data"].get<std::string>() : "";
        return on_server.find("\nUID:t9\r\n") == std::string::npos;
      },
      60s));
  uids = 0;
  for (auto at = on_server.find("\nUID:t"); at != std::string::npos; at = on_server.find("\nUID:t", at + 1)) ++uids;
  EXPECT_EQ(uids, kEvents - 1) << "deleting one event deleted the resource's others";
  EXPECT_NE(on_server.find("SUMMARY:Edited"), std::string::npos);
}

// A task list whose one resource holds 2,000 to-dos: each row keeps its own to-do, so the store grows with the
// resource, not with the resource times its to-dos.
TEST_F(ManyEventsResource, ToDosOfOneResourceKeepTheirOwnParts) {
  sign_in();
  std::string together;
  for (int i = 0; i < kEvents; ++i)
    together += "BEGIN:VTODO\r\nUID:todo-" + std::to_string(i) + "\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Task " +
                std::to_string(i) + "\r\nEND:VTODO\r\n";
  const std::string resource = imported_calendar(together);
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "tasks"}, {"displayname", "Tasks"}, {"components", {"VTODO"}},
                                {"resources", Json::array({{{"name", "all.ics"}, {"data", resource}}})}}}}});
  auto listed = sync();
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  const long long before = store_bytes();
  const std::string id = switch_on("tasks");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + id + "'") ==
                                      std::to_string(kEvents); }, 300s, 50ms));
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();
  const long long growth = store_bytes() - before;
  EXPECT_LT(growth, 3 * static_cast<long long>(resource.size()))
      << "the store grew by " << growth << " bytes for a resource of " << resource.size();
  // Each row's part is its own to-do and no other.
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + id +
              "' AND LENGTH(ical_data) - LENGTH(REPLACE(ical_data, 'BEGIN:VTODO', '')) = 11 "
              "AND INSTR(ical_data, 'UID:' || uid || CHAR(13)) > 0"),
            std::to_string(kEvents));
}

}  // namespace
}  // namespace brimlet::testing

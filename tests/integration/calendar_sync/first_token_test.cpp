// A calendar on the fake's DAV side whose server holds its first listing without a token for a long while, as a
// server does that builds the change history of every member then: the first pull reads the calendar whole, its
// first token is then taken beside the passes, and a sync the user asks for meanwhile (after an event of theirs was
// pushed there, so the calendar changed) answers while that listing is still held. Once the server answers, the
// token is stored, and the next change is read through it.
#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FirstTokenBesideThePass : public FakeDavProgram {};

TEST_F(FirstTokenBesideThePass, AUsersSyncAnswersWhileTheServerStillBuildsTheFirstToken) {
  sign_in();
  if (HasFatalFailure()) return;
  Json resources = Json::array();
  for (const char* uid : {"first", "second", "third"})
    resources.push_back({{"name", std::string(uid) + ".ics"}, {"data", one_event(uid, uid)}});
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", Json::array({{{"name", "work"}, {"displayname", "work"}, {"resources", resources},
                                            {"sync_collection", {{"hold", 40}}}}})}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'") == "3"; },
                         60s, 50ms));
  // The calendar read whole, its first token is asked for beside the pass.
  ASSERT_TRUE(eventually([&] { return server()["work"]["history"] == "building"; }, 60s, 50ms)) << server().dump();

  const Json request{{"calendar_id", calendar}, {"summary", "Planning"}, {"dtstart", "2027-01-06T09:00:00Z"},
                     {"dtend", "2027-01-06T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                     {"attendees", Json::array()}};
  const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  // The create's own push lands first, as the user sees it marked synced: the sync below then finds the calendar
  // changed by it.
  const std::string event_id = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + event_id + "'") == "0"; }, 60s, 50ms));
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  // Answered while the server still holds the listing: the user's sync did not wait for it.
  EXPECT_EQ(server()["work"]["history"], "building");
  EXPECT_EQ(server()["work"]["resources"].size(), 4u) << server().dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar + "' AND dav_sync_token IS NOT NULL"), "0");

  // Once the server answers, the token is stored, and the next pass lists only what changed since it.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar + "' AND dav_sync_token IS NOT NULL") == "1";
  }, 120s, 100ms)) << server().dump();
  EXPECT_EQ(server()["work"]["history"], "built");
  synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'"), "4");
}

}  // namespace
}  // namespace brimlet::testing

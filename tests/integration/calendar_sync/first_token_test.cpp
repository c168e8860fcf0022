// A calendar's first token on the fake's DAV side, whose server may hold its first listing without a token for a
// long while (as a server does that builds the change history of every member then), or refuse it. The first pull
// reads the calendar whole; the token is asked for beside the passes once the account has been left alone for the
// idle span (shortened here), one collection at a time; a server error is asked again, a server that says it keeps
// no tokens is not.
#include <algorithm>
#include <thread>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FirstTokenBesideThePass : public FakeDavProgram {
 protected:
  static constexpr int kIdleMs = 300;
  FirstTokenBesideThePass() { program_env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = std::to_string(kIdleMs); }

  // One calendar per entry: name -> its sync_collection script, each holding the three events.
  void seed_with_reports(const std::vector<std::pair<std::string, Json>>& calendars) {
    Json seeded = Json::array();
    for (const auto& [name, script] : calendars) {
      Json resources = Json::array();
      for (const char* uid : {"first", "second", "third"})
        resources.push_back({{"name", std::string(uid) + ".ics"}, {"data", one_event(name + "-" + uid, uid)}});
      seeded.push_back({{"name", name}, {"displayname", name}, {"resources", resources}, {"sync_collection", script}});
    }
    fake.control("POST", "/__fake/dav/seed", {{"calendars", seeded}});
  }
  // The sync reports without a token the program sent, oldest first: what may make the server build its history.
  std::vector<FakeRequest> first_token_requests(const std::string& calendar = "") const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.journal())
      if (r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos &&
          r.body.find("<D:sync-token></D:sync-token>") != std::string::npos &&
          (calendar.empty() || r.path == "/dav/home/user/" + calendar + "/"))
        out.push_back(r);
    return out;
  }
  bool token_stored(const std::string& calendar) const {
    return q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar + "' AND dav_sync_token IS NOT NULL") == "1";
  }
  // The user's new event, answered once its push landed: the calendar changed on the server.
  void create_pushed_event(const std::string& calendar, const std::string& summary) {
    const Json request{{"calendar_id", calendar}, {"summary", summary}, {"dtstart", "2027-01-06T09:00:00Z"},
                       {"dtend", "2027-01-06T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    const std::string event_id = created.value.get<std::string>();
    ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + event_id + "'") == "0"; }, 60s, 50ms));
  }
};

TEST_F(FirstTokenBesideThePass, AUsersSyncAnswersWhileTheServerStillBuildsTheFirstToken) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 40}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'") == "3"; },
                         60s, 50ms));
  // The calendar read whole, its first token is asked for beside the pass.
  ASSERT_TRUE(eventually([&] { return server()["work"]["history"] == "building"; }, 60s, 50ms)) << server().dump();

  // The create's own push lands first, as the user sees it marked synced: the sync below then finds the calendar
  // changed by it.
  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  // Answered while the server still holds the listing: the user's sync did not wait for it.
  EXPECT_EQ(server()["work"]["history"], "building");
  EXPECT_EQ(server()["work"]["resources"].size(), 4u) << server().dump();
  EXPECT_FALSE(token_stored(calendar));

  // Once the server answers, the token is stored, and the next pass lists only what changed since it.
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 120s, 100ms)) << server().dump();
  EXPECT_EQ(server()["work"]["history"], "built");
  synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'"), "4");
}

// A 500 and a 503 are the server's passing trouble: the program asks again after its back-off, stores the token the
// third answer brings, and the next pull after a change lists only what changed since it.
TEST_F(FirstTokenBesideThePass, AServerErrorIsAskedAgainAndTheTokenIsStoredThen) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}, {"refusals", Json::array({{{"status", 500}}, {{"status", 503}}})}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 60s, 50ms)) << server().dump();
  const auto asked = first_token_requests("work");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].status, 500);
  EXPECT_EQ(asked[1].status, 503);
  EXPECT_EQ(asked[2].status, 207);
  // Asked again after a back-off, not at once.
  EXPECT_GE(asked[1].started - asked[0].ended, kIdleMs / 4 / 1000.0);

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  fake.clear_journal();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  int since_token = 0;
  for (const auto& r : fake.journal())
    if (r.method == "REPORT" && r.body.find("<D:sync-token>urn:fake-dav:sync:") != std::string::npos) ++since_token;
  EXPECT_EQ(since_token, 1) << "the pull after the token did not list the changes since it";
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "4");
}

// A 403 naming DAV:valid-sync-token says the server keeps no token for the collection: it is not asked again while
// the program runs, though later pulls end without a token.
TEST_F(FirstTokenBesideThePass, AServerThatRefusesTheTokenIsNotAskedAgain) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports(
      {{"work", {{"hold", 0}, {"refusals", Json::array({{{"status", 403}, {"precondition", "valid-sync-token"}}})}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return !first_token_requests("work").empty(); }, 60s, 50ms));
  ASSERT_EQ(first_token_requests("work")[0].status, 403);

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "4");
  // Many idle spans later, still the one request.
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * kIdleMs));
  EXPECT_EQ(first_token_requests("work").size(), 1u);
  EXPECT_FALSE(token_stored(calendar));
}

// No first-token request while the user keeps sending commands (a page reading what is stored counts as much as a
// sync), none sooner than the idle span after the last pass, and the account's two calendars one after the other.
class FirstTokenIdleRule : public FirstTokenBesideThePass {
 protected:
  FirstTokenIdleRule() { program_env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = std::to_string(kIdle.count()); }
  static constexpr std::chrono::milliseconds kIdle{1500};
};

TEST_F(FirstTokenIdleRule, TokensWaitForTheIdleAccountAndComeOneCollectionAtATime) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 1}}}, {"home", {{"hold", 1}}}});
  const std::string work = switch_on("work");
  const std::string home = switch_on("home");
  ASSERT_FALSE(work.empty());
  ASSERT_FALSE(home.empty());
  // Twice the idle span of commands, one every 300 ms, a sync among them now and then.
  const auto busy_until = std::chrono::steady_clock::now() + 2 * kIdle;
  for (int turn = 0; std::chrono::steady_clock::now() < busy_until; ++turn) {
    const auto answered = turn % 4 == 0 ? sync() : call(*sandbox, "list_calendars", {{"accountId", account_id}});
    ASSERT_EQ(answered.code, 0) << answered.value.dump();
    std::this_thread::sleep_for(300ms);
  }
  auto last = sync();
  ASSERT_EQ(last.code, 0) << last.value.dump();
  EXPECT_TRUE(first_token_requests().empty()) << "a first token was asked for while the user was busy";
  double last_pass_request = 0;
  for (const auto& r : fake.journal()) last_pass_request = std::max(last_pass_request, r.ended);

  ASSERT_TRUE(eventually([&] { return token_stored(work) && token_stored(home); }, 60s, 100ms)) << server().dump();
  auto asked = first_token_requests();
  ASSERT_EQ(asked.size(), 2u);
  std::sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  EXPECT_GE(asked[0].started - last_pass_request, 0.9 * kIdle.count() / 1000.0) << "asked before the account was idle";
  EXPECT_GE(asked[1].started, asked[0].ended) << "two collections' histories built at once";
}

}  // namespace
}  // namespace brimlet::testing

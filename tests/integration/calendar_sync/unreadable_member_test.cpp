// Another client stores a version of an event that cannot be read (an END that closes another component than it
// opened, an alarm never closed): the pass still succeeds, names the member in its answer and tells the page, keeps
// the stored copy (out of date) and reads the member again at every later pass, until the server's copy reads
// again and replaces it. The running program against the fake backend's DAV side, which stores any text that starts
// as a calendar (a real server would refuse such a PUT, as another client's server may not).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kHref = "/dav/home/user/work/standup.ics";

std::string standup(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T093000Z\r\n" +
         body + "END:VCALENDAR\r\n";
}

class UnreadableMember : public FakeDavProgram {
 protected:
  std::vector<Json> unreadable_failures() const {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" &&
          e["payload"].value("message", "").starts_with("error.calendar.resource_unreadable"))
        out.push_back(e["payload"]);
    return out;
  }
  Json stored_event() const {
    auto got = call(*sandbox, "get_event", {{"eventId", event_id}});
    EXPECT_EQ(got.code, 0) << got.value.dump();
    return got.value;
  }
  // The page hears of a pass's failures on its own connection, a moment after the pass answers.
  bool told_at_least(std::size_t n) const {
    return eventually([&] { return unreadable_failures().size() >= n; }, 10s);
  }
  // Whether the member's text was asked for since the journal was cleared: by name, or with the whole calendar.
  bool member_read() const {
    for (const auto& r : fake.journal())
      if (r.method == "REPORT" && r.body.find("calendar-data") != std::string::npos &&
          (r.body.find("standup.ics") != std::string::npos || r.body.find("calendar-query") != std::string::npos))
        return true;
    return false;
  }
  // The work calendar holding standup.ics with this text; with `tokens` the server also keeps change tokens
  // (sync-collection), which a pull must not take as having read the member.
  void seed_standup(const std::string& text) {
    Json work = {{"name", "work"}, {"displayname", "work"},
                 {"resources", Json::array({{{"name", "standup.ics"}, {"data", text}}})}};
    if (tokens) work["sync_collection"] = {{"hold", 0}};
    fake.control("POST", "/__fake/dav/seed", {{"calendars", Json::array({work})}});
  }
  void newer_versions_that_cannot_be_read_are_named_and_read_again();

  std::string event_id;
  bool tokens = false;
};

void UnreadableMember::newer_versions_that_cannot_be_read_are_named_and_read_again() {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an END of another component", standup("SUMMARY:Standup (theirs)\r\nEND:VTODO\r\n")},
      {"an alarm never closed",
       standup("SUMMARY:Standup (theirs)\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VEVENT\r\n")},
  };
  sign_in();
  seed_standup(standup("SUMMARY:Standup\r\nEND:VEVENT\r\n"));
  ASSERT_FALSE(switch_on().empty());
  ASSERT_EQ(sync().code, 0);
  event_id = q("SELECT id FROM events WHERE uid = 'standup'");
  ASSERT_FALSE(event_id.empty());
  std::string held_etag = stored_event().value("etag", "");
  ASSERT_FALSE(held_etag.empty());

  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const std::size_t told_before = unreadable_failures().size();
    seed_standup(c.text);
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(synced.value["unreadable_resources"], Json::array({kHref})) << synced.value.dump();
    EXPECT_NE(synced.value.value("message", "").find("1 unreadable resources"), std::string::npos) << synced.value.dump();
    ASSERT_TRUE(told_at_least(told_before + 1)) << event_lines();
    const Json told = unreadable_failures().back();
    EXPECT_EQ(told.value("resource_id", ""), event_id) << told.dump();
    EXPECT_EQ(told.value("kind", ""), "event") << told.dump();
    EXPECT_EQ(told.value("op", ""), "pull") << told.dump();
    EXPECT_NE(told.value("message", "").find(kHref), std::string::npos) << told.dump();
    // The copy stays listed, out of date: the ETag of the version it holds, not the server's.
    Json shown = stored_event();
    EXPECT_EQ(shown.value("summary", ""), round == 1 ? "Standup" : "Standup (read)") << shown.dump();
    EXPECT_EQ(shown.value("etag", ""), held_etag) << shown.dump();
    EXPECT_NE(shown.value("etag", ""), server()["work"]["resources"]["standup.ics"].value("etag", ""));

    // The next pass reads the member again, and says so again.
    fake.clear_journal();
    const auto again = sync();
    ASSERT_EQ(again.code, 0) << again.value.dump();
    EXPECT_TRUE(member_read()) << "the unreadable member was not asked for again";
    EXPECT_EQ(again.value["unreadable_resources"], Json::array({kHref})) << again.value.dump();
    EXPECT_TRUE(told_at_least(told_before + 2)) << event_lines();

    // Once the server's copy reads, it replaces the stored one and nothing more is told.
    seed_standup(standup("SUMMARY:Standup (read)\r\nEND:VEVENT\r\n"));
    const auto mended = sync();
    ASSERT_EQ(mended.code, 0) << mended.value.dump();
    EXPECT_EQ(mended.value["unreadable_resources"], Json::array()) << mended.value.dump();
    shown = stored_event();
    EXPECT_EQ(shown.value("summary", ""), "Standup (read)") << shown.dump();
    held_etag = server()["work"]["resources"]["standup.ics"].value("etag", "?");
    EXPECT_EQ(shown.value("etag", ""), held_etag);
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'standup'"), "1");
    fake.clear_journal();
    ASSERT_EQ(sync().code, 0);
    EXPECT_FALSE(member_read()) << "a collection read whole was read again";
    EXPECT_EQ(unreadable_failures().size(), told_before + 2);
  }
}

TEST_F(UnreadableMember, ANewerVersionThatCannotBeReadIsNamedKeptAndReadAgainUntilItReads) {
  newer_versions_that_cannot_be_read_are_named_and_read_again();
}

// The same on a server that keeps change tokens: the token after such a pull does not stand for the member.
TEST_F(UnreadableMember, ANewerVersionThatCannotBeReadIsReadAgainOnAServerThatKeepsChangeTokens) {
  tokens = true;
  newer_versions_that_cannot_be_read_are_named_and_read_again();
}

// A member that cannot be read when the calendar is first pulled has no stored row to tell a later listing that it
// is unread: on a server that keeps change tokens too, the next passes read it again until it reads.
TEST_F(UnreadableMember, AMemberUnreadableAtTheFirstPullIsReadAgainOnAServerThatKeepsChangeTokens) {
  tokens = true;
  sign_in();
  seed_standup(standup("SUMMARY:Standup (theirs)\r\nEND:VTODO\r\n"));
  ASSERT_FALSE(switch_on().empty());
  const auto first = sync();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  EXPECT_EQ(first.value["unreadable_resources"], Json::array({kHref})) << first.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'standup'"), "0");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    fake.clear_journal();
    const auto again = sync();
    ASSERT_EQ(again.code, 0) << again.value.dump();
    EXPECT_TRUE(member_read()) << "the unreadable member was not asked for again";
    EXPECT_EQ(again.value["unreadable_resources"], Json::array({kHref})) << again.value.dump();
  }
  seed_standup(standup("SUMMARY:Standup (read)\r\nEND:VEVENT\r\n"));
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(q("SELECT summary FROM events WHERE uid = 'standup'"), "Standup (read)");
}

// A user's edit of the out-of-date copy is sent as an update of the version it was made on: the server's newer
// copy wins it (412), never overwritten as if the program had created it.
TEST_F(UnreadableMember, AnEditOfTheOutOfDateCopyDoesNotOverwriteTheServersNewerVersion) {
  sign_in();
  seed(Json::array({{{"name", "standup.ics"}, {"data", standup("SUMMARY:Standup\r\nEND:VEVENT\r\n")}}}));
  ASSERT_FALSE(switch_on().empty());
  ASSERT_EQ(sync().code, 0);
  event_id = q("SELECT id FROM events WHERE uid = 'standup'");
  const std::string broken = standup("SUMMARY:Standup (theirs)\r\nEND:VTODO\r\n");
  seed(Json::array({{{"name", "standup.ics"}, {"data", broken}}}));
  ASSERT_EQ(sync().code, 0);

  fake.clear_journal();
  const auto edited = retitle_event(event_id, "Standup (mine)");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path == kHref && r.status != 0) return true;
    return false;
  }, 20s));
  for (const auto& r : fake.journal()) {
    if (r.method != "PUT" || r.path != kHref) continue;
    EXPECT_TRUE(r.header("If-Match").has_value()) << "sent without the version it was made on";
    EXPECT_FALSE(r.header("If-None-Match").has_value());
    EXPECT_EQ(r.status, 412);
  }
  EXPECT_EQ(server()["work"]["resources"]["standup.ics"].value("data", ""), broken);
}

}  // namespace
}  // namespace brimlet::testing

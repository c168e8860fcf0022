// Another client stores a version of an event or a to-do that cannot be read (an END that closes another component
// than it opened, an alarm never closed, an exception's start or occurrence id, a to-do's due): the pass still succeeds, names the member in its answer and tells the page, keeps
// the stored copy (out of date) and reads the member again at every later pass, until the server's copy reads
// again and replaces it. The running program against the fake backend's DAV side, which stores any text that starts
// as a calendar (a real server would refuse such a PUT, as another client's server may not).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  bool member_read(const std::string& name = "standup.ics") const {
    for (const auto& r : fake.journal())
      if (r.method == "REPORT" && r.body.find("calendar-data") != std::string::npos &&
          (r.body.find(name) != std::string::npos || r.body.find("calendar-query") != std::string::npos))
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

constexpr const char* kSeries = "/dav/home/user/work/daily.ics";

// Another client's daily series with one occurrence moved to 14:00; `exception_start` is that occurrence's
// DTSTART, `more` what else the resource holds, `occurrence` the exception's RECURRENCE-ID and `exception_lines` more
// lines of it.
std::string daily_series(const std::string& summary, const std::string& exception_start, const std::string& more = "",
                         const std::string& occurrence = "20270106T090000Z", const std::string& exception_lines = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:daily\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270104T090000Z\r\nDTEND:20270104T093000Z\r\n"
         "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20270101T000000Z\r\nRECURRENCE-ID:" + occurrence + "\r\n" +
         exception_lines + "DTSTART:" + exception_start + "\r\nDURATION:PT30M\r\nSUMMARY:" + summary +
         " (moved)\r\nEND:VEVENT\r\n" + more + "END:VCALENDAR\r\n";
}

// The newer versions of the series that cannot be read: an exception's start, or its occurrence id cut short with
// the exception's SEQUENCE above the series' (it would take the series' place) or at it (it would be dropped).
std::vector<std::pair<std::string, std::string>> unreadable_series_versions() {
  return {{"a start with a letter in it", daily_series("Daily (theirs)", "20270106T1X0000Z")},
          {"a start as a word", daily_series("Daily (theirs)", "tomorrow")},
          {"an occurrence id cut short, SEQUENCE 2",
           daily_series("Daily (theirs)", "20270106T160000Z", "", "2027010", "SEQUENCE:2\r\n")},
          {"an occurrence id cut short, SEQUENCE 0",
           daily_series("Daily (theirs)", "20270106T160000Z", "", "2027010", "SEQUENCE:0\r\n")}};
}

// A newer version of a series whose one exception does not read (its start, its occurrence id) is named
// unreadable and told once a pass, not stored in part: the stored series stays listed with its moved occurrence
// until a version that reads replaces it. A component the program does not use (a journal entry) beside the events
// changes nothing.
TEST_F(UnreadableMember, ASeriesWithOneUnreadableExceptionIsNamedAndKeptWhole) {
  const auto seed_daily = [&](const std::string& text) {
    seed(Json::array({{{"name", "daily.ics"}, {"data", text}}}));
  };
  // The begin times of the third day's occurrences.
  const auto third_day = [&] {
    const Json range{{"account_id", account_id}, {"start", "2027-01-06T00:00:00Z"}, {"end", "2027-01-07T00:00:00Z"}};
    auto listed = call(*sandbox, "list_event_instances", {{"request", range}});
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    std::vector<std::string> begins;
    for (const auto& row : listed.value)
      if (row.value("uid", "") == "daily") begins.push_back(row.value("begin_time", "").substr(0, 16));
    return begins;
  };
  sign_in();
  seed_daily(daily_series("Daily", "20270106T140000Z"));
  ASSERT_FALSE(switch_on().empty());
  ASSERT_EQ(sync().code, 0);
  ASSERT_EQ(third_day(), std::vector<std::string>{"2027-01-06T14:00"});
  const auto stored_rows = [&] {
    return q("SELECT group_concat(summary || '|' || COALESCE(recurrence_id, '-') || '|' || COALESCE(rrule, '-') || '|' "
             "|| COALESCE(etag, '-'), ';') FROM (SELECT * FROM events WHERE uid = 'daily' ORDER BY id)");
  };
  const std::string stored = stored_rows();

  for (const auto& [what, text] : unreadable_series_versions()) {
    SCOPED_TRACE(what);
    seed_daily(text);
    for (int pass = 0; pass < 2; ++pass) {
      const std::size_t told_before = unreadable_failures().size();
      fake.clear_journal();
      const auto synced = sync();
      ASSERT_EQ(synced.code, 0) << synced.value.dump();
      EXPECT_EQ(synced.value["unreadable_resources"], Json::array({kSeries})) << synced.value.dump();
      EXPECT_TRUE(pass == 0 || member_read("daily.ics")) << "the unreadable member was not asked for again";
      EXPECT_EQ(third_day(), std::vector<std::string>{"2027-01-06T14:00"});
      EXPECT_EQ(stored_rows(), stored);
      ASSERT_TRUE(told_at_least(told_before + 1)) << event_lines();
      EXPECT_EQ(unreadable_failures().size(), told_before + 1);
      const Json told = unreadable_failures().back();
      EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'daily' AND id = '" + told.value("resource_id", "") + "'"),
                "1") << told.dump();
    }
  }

  seed_daily(daily_series("Daily (read)", "20270106T150000Z",
                          "BEGIN:VJOURNAL\r\nUID:note\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Notes\r\nEND:VJOURNAL\r\n"));
  const auto mended = sync();
  ASSERT_EQ(mended.code, 0) << mended.value.dump();
  EXPECT_EQ(mended.value["unreadable_resources"], Json::array()) << mended.value.dump();
  EXPECT_EQ(third_day(), std::vector<std::string>{"2027-01-06T15:00"});
  EXPECT_EQ(q("SELECT summary FROM events WHERE uid = 'daily' AND recurrence_id IS NULL"), "Daily (read)");
  EXPECT_EQ(q("SELECT COALESCE(etag, '-') FROM events WHERE uid = 'daily' AND recurrence_id IS NULL"),
            server()["work"]["resources"]["daily.ics"].value("etag", "?"));
}

// An edit of the series while the server's newer version cannot be read (an exception's occurrence id) is sent as
// the stored series with its moved occurrence, under the version it was made on: the server's copy wins it (412) and
// is not overwritten, and no text without the rule goes out.
TEST_F(UnreadableMember, AnEditOfASeriesWhoseNewerVersionCannotBeReadSendsTheStoredSeries) {
  sign_in();
  seed(Json::array({{{"name", "daily.ics"}, {"data", daily_series("Daily", "20270106T140000Z")}}}));
  ASSERT_FALSE(switch_on().empty());
  ASSERT_EQ(sync().code, 0);
  const std::string master_id = q("SELECT id FROM events WHERE uid = 'daily' AND recurrence_id IS NULL");
  ASSERT_FALSE(master_id.empty());
  const std::string theirs = daily_series("Daily (theirs)", "20270106T160000Z", "", "2027010", "SEQUENCE:2\r\n");
  seed(Json::array({{{"name", "daily.ics"}, {"data", theirs}}}));
  const auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(synced.value["unreadable_resources"], Json::array({kSeries})) << synced.value.dump();

  fake.clear_journal();
  const auto edited = retitle_event(master_id, "Daily (mine)");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path == kSeries && r.status != 0) return true;
    return false;
  }, 20s));
  int sent = 0;
  for (const auto& r : fake.journal()) {
    if (r.method != "PUT" || r.path != kSeries) continue;
    ++sent;
    EXPECT_TRUE(r.header("If-Match").has_value()) << "sent without the version it was made on";
    EXPECT_EQ(r.status, 412);
    const std::string& body = r.body;
    EXPECT_NE(body.find("RRULE:FREQ=DAILY;COUNT=5"), std::string::npos) << body;
    EXPECT_NE(body.find("DTSTART:20270104T090000Z"), std::string::npos) << body;
    EXPECT_NE(body.find("SUMMARY:Daily (mine)"), std::string::npos) << body;
    EXPECT_NE(body.find("RECURRENCE-ID:20270106T090000Z"), std::string::npos) << body;
    EXPECT_NE(body.find("DTSTART:20270106T140000Z"), std::string::npos) << body;
    EXPECT_EQ(body.find("2027010\r\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("Daily (theirs)"), std::string::npos) << body;
  }
  EXPECT_GE(sent, 1);
  EXPECT_EQ(server()["work"]["resources"]["daily.ics"].value("data", ""), theirs);
}

// Another client's to-do due as `due` writes it.
std::string todo_due(const std::string& uid, const std::string& summary, const std::string& due) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:" + summary + "\r\nDUE:" + due + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// A newer version of a stored to-do whose DUE does not read, and a new to-do whose DUE does not read, are named and
// told, never stored without their due: the stored one stays listed with its due and the version it holds, the new
// one is not listed, and both are read again at every pass until they read.
TEST_F(UnreadableMember, AToDoWhoseDueDoesNotReadIsNamedAndNotStoredWithoutIt) {
  constexpr const char* kStored = "/dav/home/user/tasks/pay.ics";
  constexpr const char* kNew = "/dav/home/user/tasks/new.ics";
  const auto seed_tasks = [&](const Json& resources) {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "tasks"}, {"displayname", "Tasks"}, {"components", Json::array({"VTODO"})},
                                  {"resources", resources}}}}});
  };
  sign_in();
  seed_tasks(Json::array({{{"name", "pay.ics"}, {"data", todo_due("pay", "Pay", "20270220T090000Z")}}}));
  ASSERT_FALSE(switch_on("tasks").empty());
  ASSERT_EQ(sync().code, 0);
  const std::string todo_id = q("SELECT id FROM todos WHERE uid = 'pay'");
  ASSERT_FALSE(todo_id.empty());
  const Json shown = listed_todo(todo_id);
  ASSERT_TRUE(shown["due"].is_string()) << shown.dump();
  EXPECT_NE(shown["due"].get<std::string>().find("2027-02-20"), std::string::npos) << shown.dump();
  const std::string held_etag = q("SELECT etag FROM todos WHERE uid = 'pay'");

  seed_tasks(Json::array({{{"name", "pay.ics"}, {"data", todo_due("pay", "Pay (theirs)", "2027022")}},
                          {{"name", "new.ics"}, {"data", todo_due("new", "New", "2027022")}}}));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t told_before = unreadable_failures().size();
    fake.clear_journal();
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(synced.value["unreadable_resources"], Json::array({kNew, kStored})) << synced.value.dump();
    EXPECT_TRUE(pass == 0 || (member_read("pay.ics") && member_read("new.ics"))) << "not asked for again";
    const Json now = listed_todo(todo_id);
    EXPECT_EQ(now.value("summary", ""), "Pay") << now.dump();
    EXPECT_EQ(now["due"], shown["due"]) << now.dump();
    EXPECT_EQ(q("SELECT etag FROM todos WHERE uid = 'pay'"), held_etag);
    EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid = 'new'"), "0");
    ASSERT_TRUE(told_at_least(told_before + 2)) << event_lines();
    const auto told = unreadable_failures();
    EXPECT_EQ(told.size(), told_before + 2);
    std::set<std::string> about;
    for (std::size_t i = told_before; i < told.size(); ++i) {
      EXPECT_EQ(told[i].value("kind", ""), "todo") << told[i].dump();
      about.insert(told[i].value("resource_id", ""));
    }
    EXPECT_EQ(about, (std::set<std::string>{todo_id, kNew}));
  }

  seed_tasks(Json::array({{{"name", "pay.ics"}, {"data", todo_due("pay", "Pay (read)", "20270221T090000Z")}},
                          {{"name", "new.ics"}, {"data", todo_due("new", "New", "20270222T090000Z")}}}));
  const auto mended = sync();
  ASSERT_EQ(mended.code, 0) << mended.value.dump();
  EXPECT_EQ(mended.value["unreadable_resources"], Json::array()) << mended.value.dump();
  const Json read = listed_todo(todo_id);
  EXPECT_EQ(read.value("summary", ""), "Pay (read)") << read.dump();
  EXPECT_NE(read.value("due", "").find("2027-02-21"), std::string::npos) << read.dump();
  EXPECT_EQ(q("SELECT etag FROM todos WHERE uid = 'pay'"), server()["tasks"]["resources"]["pay.ics"].value("etag", "?"));
  const Json made = listed_todo(q("SELECT id FROM todos WHERE uid = 'new'"));
  EXPECT_NE(made.value("due", "").find("2027-02-22"), std::string::npos) << made.dump();
}

// A calendar of a thousand members no pass can read (one of them of a very long name): each pass names them all in
// its answer but tells the page of a few by name and of the rest by one event that counts them, every message short.
TEST_F(UnreadableMember, AThousandUnreadableMembersAreToldInAFewEventsPerPass) {
  constexpr int kMembers = 1000;
  const std::string long_name = std::string(1500, 'a') + ".ics";
  Json resources = Json::array();
  for (int i = 0; i < kMembers; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04d.ics", i);
    const std::string uid = "broken-" + std::to_string(i);
    resources.push_back({{"name", i == 0 ? long_name : std::string(name)},
                         {"data", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
                                      "\r\nDTSTART:20270105T090000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"}});
  }
  sign_in();
  seed(resources);
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  const auto summaries = [&] {
    std::vector<Json> out;
    for (const auto& told : unreadable_failures())
      if (told.value("kind", "") == "calendar") out.push_back(told);
    return out;
  };
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t counted_before = summaries().size();
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump().substr(0, 500);
    EXPECT_EQ(synced.value["unreadable_resources"].size(), static_cast<std::size_t>(kMembers));
    // The count comes last: once it is heard, the pass has told all it will.
    ASSERT_TRUE(eventually([&] { return summaries().size() > counted_before; }, 20s)) << event_lines().substr(0, 2000);
    const Json summary = summaries().back();
    EXPECT_EQ(summary.value("resource_id", ""), calendar) << summary.dump();
    EXPECT_EQ(summary.value("op", ""), "pull") << summary.dump();
    EXPECT_NE(summary.value("message", "").find("count=1000"), std::string::npos) << summary.dump();
    // Every pass (switching the calendar on pulls it too) tells three by name and the count.
    EXPECT_EQ(unreadable_failures().size(), summaries().size() * 4);
  }
  for (const auto& told : unreadable_failures()) {
    const std::string message = told.value("message", "");
    EXPECT_LE(message.size(), 300u) << message.substr(0, 300);
    EXPECT_TRUE(message.starts_with("error.calendar.resource_unreadable: ")) << message.substr(0, 300);
  }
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

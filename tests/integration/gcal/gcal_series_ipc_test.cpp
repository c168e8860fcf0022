// The recurring-series commands of a Gmail account through the running program against the fake's Google
// Calendar: a deleted occurrence reaches Google as a cancelled exception, a split ends the old series' rule and
// adds the new series as one event, an ended series carries its truncated rule, and a series someone else
// organises is not split; a split asking for Meet sends its conference request with the new event only, and the
// guest's edit of one occurrence of someone else's series keeps the organiser's attendee list.
#include <gtest/gtest.h>

#include <set>

#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The literals passed in end in Z, so the instant and the named zone agree and no offset enters
// the expected values.
Json series_at(const char* when) { return {{"dateTime", when}, {"timeZone", "UTC"}}; }

// Each test calls ready() first. It seeds the fake, launches, signs in and syncs, leaving account
// and master set for the helpers, which build their commands and queries from them.
class GoogleSeriesIpc : public GmailProgram {
 protected:
  // The user's own weekly series and a weekly one the boss organises, both in the primary calendar.
  void ready() {
    // Weekly from 4 January with COUNT=6 gives 4, 11, 18 and 25 January, then 1 and 8 February.
    // The tests pick their occurrence and split dates from these.
    const Json own = {{"id", "s1"}, {"status", "confirmed"}, {"summary", "Weekly"},
                      {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=6"}}, {"organizer", {{"email", email}, {"self", true}}},
                      {"start", series_at("2027-01-04T09:00:00Z")}, {"end", series_at("2027-01-04T10:00:00Z")}};
    // The organizer entry has no self flag and the account appears among the attendees instead,
    // which makes it a guest here. The occurrences start on 5, 12, 19 and 26 January.
    const Json theirs = {{"id", "b1"}, {"status", "confirmed"}, {"summary", "Boss weekly"},
                         {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=6"}}, {"organizer", {{"email", "boss@corp.example"}}},
                         {"attendees", {{{"email", email}, {"self", true}, {"responseStatus", "accepted"}},
                                        {{"email", "boss@corp.example"}, {"organizer", true}}}},
                         {"start", series_at("2027-01-05T09:00:00Z")}, {"end", series_at("2027-01-05T10:00:00Z")}};
    // Google lists a series' unmodified instances only when asked for its instances.
    const Json second = {{"id", "s1_20270111T090000Z"}, {"_unlisted", true}, {"status", "confirmed"},
                         {"summary", "Weekly"}, {"recurringEventId", "s1"},
                         {"originalStartTime", series_at("2027-01-11T09:00:00Z")},
                         {"start", series_at("2027-01-11T09:00:00Z")}, {"end", series_at("2027-01-11T10:00:00Z")}};
    // An instance id is the series id plus the original start in UTC, so the 12 January occurrence
    // of b1 is b1_20270112T090000Z. The attendees are copied from the series so that both start
    // with the same list.
    const Json their_second = {{"id", "b1_20270112T090000Z"}, {"_unlisted", true}, {"status", "confirmed"},
                               {"summary", "Boss weekly"}, {"recurringEventId", "b1"},
                               {"organizer", {{"email", "boss@corp.example"}}}, {"attendees", theirs.at("attendees")},
                               {"originalStartTime", series_at("2027-01-12T09:00:00Z")},
                               {"start", series_at("2027-01-12T09:00:00Z")}, {"end", series_at("2027-01-12T10:00:00Z")}};
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true},
                                  {"conferenceProperties", {{"allowedConferenceSolutionTypes", {"hangoutsMeet"}}}}}}},
                  {"events", {{email, Json::array({own, theirs, second, their_second})}}}});
    launch();
    account = sign_in(1);
    ASSERT_FALSE(HasFailure());
    auto done = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
    // Four events are seeded, but the two marked _unlisted are not expected from the sync, so the
    // two series alone make up the count.
    ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'") == "2"; },
                           60s));
    // Exceptions of a series can share its uid, so the null recurrence_id is what singles out the
    // row of the series itself.
    master = q("SELECT id FROM events WHERE uid = 's1' AND recurrence_id IS NULL");
    ASSERT_FALSE(master.empty());
  }
  Called series_command(const std::string& name, const Json& request) {
    return call(*sandbox, name, {{"accountId", account}, {"request", request}});
  }
  // Waits for the Google push a command started to have sent every row it changed.
  bool pushed_since(std::size_t before) {
    // Callers read the count of completed pushes before sending their command; read afterwards, it
    // could already include the awaited push and the wait would time out. Both conditions are
    // needed: a higher count alone could come while a changed row is still dirty, and clean rows
    // alone do not show that a push completed.
    return eventually([&] {
      return completed_pushes(account).size() > before &&
             q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "' AND dirty != 0") == "0";
    }, 60s);
  }
  // The result is an object keyed by Google event id for the primary calendar, so tests can look
  // up s1 directly.
  Json fake_events() { return fake.control("GET", "/__fake/gcal/state?email=" + email).at("events").at(email); }
  // Reads are left out, and so are requests outside the calendars path. The journal reaches back
  // to the last clear_journal(), so a test clears it after ready() to see its own writes.
  std::vector<FakeRequest> calendar_writes() {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal())
      if (r.method != "GET" && r.path.starts_with("/google/calendar/v3/calendars/")) out.push_back(std::move(r));
    return out;
  }

  // master holds the local row id that commands take as event_id, not the Google id s1.
  std::string account, master;
};

// The three commands act on the same series one after another, each waiting for its push before
// the next, so every check of Google's state sees the finished result of the step before it.
TEST_F(GoogleSeriesIpc, OccurrenceDeleteSplitAndEndReachGoogle) {
  ready();
  auto pushes = completed_pushes(account).size();
  auto deleted = series_command("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-01-11T09:00:00Z"}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(pushed_since(pushes));
  bool cancelled = false;
  const Json after_delete = fake_events();
  // The exception is found by its series and original start rather than by a fixed id. The
  // is_object() test comes before the nested value() call because that call throws on anything but
  // an object. The prefix match leaves the way the zone is written open.
  for (const auto& [id, event] : after_delete.items()) {
    if (event.value("recurringEventId", "") != "s1") continue;
    const auto original = event.value("originalStartTime", Json::object());
    cancelled = cancelled || (event.value("status", "") == "cancelled" && original.is_object() &&
                              original.value("dateTime", "").starts_with("2027-01-11T09:00:00"));
  }
  EXPECT_TRUE(cancelled) << after_delete.dump();

  pushes = completed_pushes(account).size();
  // 25 January is the fourth occurrence, so the old series keeps the dates before it and the new
  // one begins there.
  auto split = series_command("split_recurring_event_cmd", {{"event_id", master},
                                                            {"split_at", "2027-01-25T09:00:00Z"},
                                                            {"summary", "Weekly v2"},
                                                            {"dtstart", "2027-01-25T09:00:00Z"},
                                                            {"all_day", false}});
  ASSERT_EQ(split.code, 0) << split.value.dump();
  ASSERT_TRUE(pushed_since(pushes));
  const Json after_split = fake_events();
  int added = 0;
  // Counting by the new summary tells a single recurring event apart from one event per
  // occurrence, which would give a higher number.
  for (const auto& [id, event] : after_split.items()) added += event.value("summary", "") == "Weekly v2" ? 1 : 0;
  EXPECT_EQ(added, 1) << after_split.dump();
  EXPECT_NE(after_split.at("s1").at("recurrence").dump().find("UNTIL="), std::string::npos) << after_split.at("s1").dump();

  pushes = completed_pushes(account).size();
  // The split already left an UNTIL in the rule, so the check below names the date: ending at 18
  // January has to replace the earlier end of 25 January.
  auto ended = series_command("truncate_recurring_event_future_cmd", {{"event_id", master}, {"split_at", "2027-01-18T09:00:00Z"}});
  ASSERT_EQ(ended.code, 0) << ended.value.dump();
  ASSERT_TRUE(pushed_since(pushes));
  const std::string rule = fake_events().at("s1").at("recurrence").dump();
  EXPECT_NE(rule.find("UNTIL=20270118T"), std::string::npos) << rule;

  // Someone else's series is not split, and nothing reaches Google.
  const std::string boss = q("SELECT id FROM events WHERE uid = 'b1' AND recurrence_id IS NULL");
  // The earlier steps wrote to Google, so the journal is emptied to leave just what follows the
  // refused command. GET requests are still accepted below because reading changes nothing there.
  fake.clear_journal();
  auto refused = series_command("split_recurring_event_cmd", {{"event_id", boss},
                                                              {"split_at", "2027-01-19T09:00:00Z"},
                                                              {"summary", "Mine now"},
                                                              {"dtstart", "2027-01-19T09:00:00Z"},
                                                              {"all_day", false}});
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(text_member(refused.value, "message"), "error.calendar.split_organizer_required") << refused.value.dump();
  for (const auto& r : fake.journal()) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
  // The refusal must also leave no local row, since a new series stored here could be pushed
  // later.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE summary = 'Mine now'"), "0");
}

// Meet asked for on a split: the new series goes to Google as one insert carrying a hangoutsMeet create request
// under the row's request id, and the old series' patch ends its rule without asking for a conference.
TEST_F(GoogleSeriesIpc, ASplitAskingForMeetSendsTheConferenceRequestWithTheNewSeriesOnly) {
  ready();
  fake.clear_journal();
  // The count is taken after the first sync and before the split, so pushes completed up to here
  // cannot satisfy the wait.
  const auto pushes = completed_pushes(account).size();
  auto split = series_command("split_recurring_event_cmd", {{"event_id", master},
                                                            {"split_at", "2027-01-25T09:00:00Z"},
                                                            {"summary", "Weekly with Meet"},
                                                            {"dtstart", "2027-01-25T09:00:00Z"},
                                                            {"dtend", "2027-01-25T10:00:00Z"},
                                                            {"all_day", false},
                                                            {"use_google_meet", true}});
  ASSERT_EQ(split.code, 0) << split.value.dump();
  // On success the command answers with the local row id of the new series, used below to find its
  // Google id.
  const std::string fresh = split.value.get<std::string>();
  ASSERT_TRUE(pushed_since(pushes));

  int inserts = 0;
  std::string request_id;
  for (const auto& r : calendar_writes()) {
    // A request may have no body, and Json::parse throws on an empty string, so an empty object
    // stands in for it.
    const Json body = r.body.empty() ? Json::object() : Json::parse(r.body);
    if (r.method == "POST") {
      ++inserts;
      EXPECT_EQ(body.value("summary", ""), "Weekly with Meet") << r.body;
      ASSERT_TRUE(body.contains("conferenceData")) << r.body;
      const Json request = body.at("conferenceData").at("createRequest");
      // The whole object is compared, so an extra key would fail as well as a wrong type.
      EXPECT_EQ(request.at("conferenceSolutionKey"), Json::parse(R"({"type":"hangoutsMeet"})"));
      request_id = request.value("requestId", "");
      // Google ignores conferenceData in a request unless this query parameter is set to 1, so a
      // correct body alone would not create the Meet link.
      EXPECT_NE(r.query.find("conferenceDataVersion=1"), std::string::npos) << r.query;
    } else if (r.path.ends_with("/events/s1")) {
      EXPECT_FALSE(body.contains("conferenceData")) << r.body;
      // UNTIL is inclusive, so the old rule stops one second before the new start: 09:00:00
      // becomes 08:59:59, and the 25 January occurrence belongs to the new series alone.
      EXPECT_NE(r.body.find("UNTIL=20270125T085959Z"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(inserts, 1);
  // The url column supplies the key under which the fake holds the new event; an empty value would
  // make the lookups below fail without a clear reason.
  const std::string google_id = q("SELECT url FROM events WHERE id = '" + fresh + "'");
  ASSERT_FALSE(google_id.empty());
  // The length check also rules out an empty id, which would equal the default "" in the next
  // comparison and let it pass with no request id on either side.
  EXPECT_EQ(request_id.size(), 36u) << request_id;
  EXPECT_EQ(fake_events().at(google_id).value("/conferenceData/createRequest/requestId"_json_pointer, ""), request_id)
      << fake_events().at(google_id).dump();
  EXPECT_FALSE(fake_events().at("s1").contains("conferenceData"));
}

// The account is a guest of the boss's series: an occurrence edit asking for other attendees keeps the organiser's
// list on the exception row and in what reaches Google.
TEST_F(GoogleSeriesIpc, AGuestsOccurrenceEditKeepsTheOrganisersAttendees) {
  ready();
  const std::string boss = q("SELECT id FROM events WHERE uid = 'b1' AND recurrence_id IS NULL");
  fake.clear_journal();
  const auto pushes = completed_pushes(account).size();
  // The command is expected to succeed: the colour is a change a guest may make, while the
  // attendee list sent along is dropped rather than causing a refusal.
  auto edited = series_command("update_event_exception_cmd",
                               {{"event_id", boss},
                                {"recurrence_id", "2027-01-12T09:00:00Z"},
                                {"summary", "Boss weekly"},
                                {"dtstart", "2027-01-12T09:00:00Z"},
                                {"dtend", "2027-01-12T10:00:00Z"},
                                {"all_day", false},
                                {"color", "#DC2127"},
                                {"attendees", {{{"email", "intruder@corp.example"}}}}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  const std::string exception = edited.value.get<std::string>();
  // The local row is checked before waiting for the push, so this shows what the command itself
  // saved and not what Google's answer wrote back.
  const Json attendees = Json::parse(q("SELECT attendees_json FROM events WHERE id = '" + exception + "'"));
  std::set<std::string> kept;
  for (const auto& a : attendees) kept.insert(a.value("email", ""));
  // Comparing sets ignores the order of the attendees and still fails on a missing or an added
  // address.
  EXPECT_EQ(kept, (std::set<std::string>{email, "boss@corp.example"})) << attendees.dump();
  ASSERT_TRUE(pushed_since(pushes));

  const auto written = calendar_writes();
  // Without this check the loop below would pass with nothing to look at.
  ASSERT_FALSE(written.empty());
  for (const auto& r : written) EXPECT_EQ(r.body.find("intruder@"), std::string::npos) << r.method << " " << r.body;
  const Json instance = fake_events().at("b1_20270112T090000Z");
  std::set<std::string> at_google;
  for (const auto& a : instance.value("attendees", Json::array())) at_google.insert(a.value("email", ""));
  EXPECT_EQ(at_google, (std::set<std::string>{email, "boss@corp.example"})) << instance.dump();
}

// An occurrence saved with SEQUENCE 4, then with 0: one row, which keeps 4 through the push that writes Google's answer
// back and through a later pull (Google's copy carries no SEQUENCE of ours).
TEST_F(GoogleSeriesIpc, AnOccurrencesSequenceNeverFalls) {
  ready();
  // Saves the 11 January occurrence and returns its row id. Checks inside are EXPECT because the
  // fatal forms use a plain return, which does not compile in a lambda that returns a string.
  const auto save = [&](int sequence, const std::string& summary) {
    const auto pushes = completed_pushes(account).size();
    auto edited = series_command("update_event_exception_cmd", {{"event_id", master},
                                                                {"recurrence_id", "2027-01-11T09:00:00Z"},
                                                                {"summary", summary},
                                                                {"dtstart", "2027-01-11T09:00:00Z"},
                                                                {"dtend", "2027-01-11T10:00:00Z"},
                                                                {"all_day", false},
                                                                {"sequence", sequence}});
    EXPECT_EQ(edited.code, 0) << edited.value.dump();
    // A failed command need not answer with a string, so the id is read on success alone;
    // otherwise it stays empty and the queries below report the failure.
    const std::string id = edited.code == 0 ? edited.value.get<std::string>() : "";
    // Both calls expect 4. The first stores it, and the second sends 0, which must not lower the
    // stored value.
    EXPECT_EQ(q("SELECT sequence FROM events WHERE id = '" + id + "'"), "4") << "as saved, with " << sequence;
    EXPECT_TRUE(pushed_since(pushes));
    EXPECT_EQ(q("SELECT sequence FROM events WHERE id = '" + id + "'"), "4") << "after the push, with " << sequence;
    return id;
  };
  const std::string first = save(4, "Weekly (moved room)");
  const std::string second = save(0, "Weekly (room 3)");
  // Equal ids show that the second save updated the existing exception instead of adding another
  // for the same occurrence.
  EXPECT_EQ(first, second);
  // The new summary at Google shows that the second save was applied and pushed, so the kept 4
  // does not come from the whole edit being ignored.
  EXPECT_EQ(fake_events().at("s1_20270111T090000Z").value("summary", ""), "Weekly (room 3)");
  // A pull reads the occurrence back from Google, a separate path on which the stored sequence
  // could be overwritten.
  auto pulled = call(*sandbox, "sync_calendars", {{"accountId", account}});
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(q("SELECT sequence FROM events WHERE id = '" + second + "'"), "4");
}

}  // namespace
}  // namespace brimlet::testing

// update_attendee_partstat on a Gmail account through the running program: a series answer reaches Google as a
// patch of the own attendee entry and the master row follows, with the change event and the push it starts; one
// occurrence gets its exception row; malformed requests send nothing; and a program killed after Google took the
// answer but before its local commit shows the answer after the next round.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEvents = "/google/calendar/v3/calendars/gina%40gmail.example/events";

Json utc(const char* when) { return {{"dateTime", when}, {"timeZone", "UTC"}}; }

class GoogleAnswersIpc : public GmailProgram {
 protected:
  // A weekly series the boss organises, with the user and carol invited, and an occurrence Google keeps as a
  // plain instance.
  void seed(int patch_hold_ms = 0) {
    const Json attendees = {{{"email", "boss@corp.example"}, {"organizer", true}, {"responseStatus", "accepted"}},
                            {{"email", "carol@corp.example"}, {"responseStatus", "tentative"}},
                            {{"email", email}, {"self", true}, {"responseStatus", "needsAction"}}};
    const Json series = {{"id", "ser1"}, {"status", "confirmed"}, {"summary", "Weekly"},
                         {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=10"}}, {"organizer", {{"email", "boss@corp.example"}}},
                         {"attendees", attendees}, {"start", utc("2027-01-06T09:00:00Z")},
                         {"end", utc("2027-01-06T10:00:00Z")}};
    const Json instance = {{"id", "ser1_20270113T090000Z"}, {"_unlisted", true}, {"status", "confirmed"},
                           {"summary", "Weekly"}, {"recurringEventId", "ser1"},
                           {"originalStartTime", utc("2027-01-13T09:00:00Z")},
                           {"organizer", {{"email", "boss@corp.example"}}}, {"attendees", attendees},
                           {"start", utc("2027-01-13T09:00:00Z")}, {"end", utc("2027-01-13T10:00:00Z")}};
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email}, {"patch_hold_ms", patch_hold_ms},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}}}},
                  {"events", {{email, {series, instance}}}}});
    fake.control("POST", "/__fake/gtasks/seed", {{"email", email}, {"lists", Json::array()}});
  }

  void ready() {
    account = sign_in(1);
    ASSERT_FALSE(HasFailure());
    // Onboarding done, as the web UI ends it: otherwise a restarted program sweeps the account as abandoned
    // (cancelling its work) before it can sync.
    auto onboarded = call(*sandbox, "set_setting",
                          {{"scope", "account:" + account}, {"key", "onboardingPending"}, {"value", false}});
    ASSERT_EQ(onboarded.code, 0) << onboarded.value.dump();
    round();
    ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE url = 'ser1'") == "1"; }, 60s));
    master = q("SELECT id FROM events WHERE url = 'ser1'");
  }

  void round() {
    auto done = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
  }

  Called answer(Json request) {
    request["account_id"] = account;
    return call(*sandbox, "update_attendee_partstat", {{"request", request}});
  }

  std::string own_status(const std::string& id) {
    const Json state = fake.control("GET", "/__fake/gcal/state?email=" + email);
    for (const auto& a : state.at("events").at(email).at(id).at("attendees")) {
      if (a.value("email", "") == email) return a.value("responseStatus", "");
    }
    return {};
  }

  int writes() {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == "PATCH" && r.path.starts_with(kEvents) ? 1 : 0;
    return n;
  }

  int calendar_changes() {
    int n = 0;
    for (const auto& e : event_lines(*events)) {
      if (text_member(e, "event") != "db:calendar_changed") continue;
      const auto payload = e.find("payload");
      n += payload != e.end() && text_member(*payload, "account_id") == account ? 1 : 0;
    }
    return n;
  }

  std::string account, master;
};

TEST_F(GoogleAnswersIpc, ASeriesAndOneOccurrenceAreAnsweredOnGoogleAndTheRowsFollow) {
  seed();
  launch();
  ready();
  fake.clear_journal();
  const auto changes = calendar_changes();
  const auto pushes = completed_pushes(account).size();

  auto whole = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "ACCEPTED"}});
  ASSERT_EQ(whole.code, 0) << whole.value.dump();
  EXPECT_EQ(whole.value, Json({{"event_id", master}, {"exception_event_id", nullptr}}));
  EXPECT_EQ(own_status("ser1"), "accepted");
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE id = '" + master + "'"), "ACCEPTED");
  EXPECT_TRUE(eventually([&] { return calendar_changes() > changes; }, 10s));
  EXPECT_TRUE(eventually([&] { return completed_pushes(account).size() > pushes; }, 60s))
      << "a series answer starts the account's push and pull";

  fake.clear_journal();
  auto one = answer({{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", "2027-01-13T09:00:00"},
                     {"partstat", "DECLINED"}, {"comment", "away that week"}});
  ASSERT_EQ(one.code, 0) << one.value.dump();
  const std::string exception = text_member(one.value, "exception_event_id");
  ASSERT_FALSE(exception.empty()) << one.value.dump();
  EXPECT_EQ(text_member(one.value, "event_id"), master);
  EXPECT_EQ(own_status("ser1_20270113T090000Z"), "declined");
  EXPECT_EQ(own_status("ser1"), "accepted");
  EXPECT_EQ(q("SELECT url || '|' || self_partstat FROM events WHERE id = '" + exception + "'"),
            "ser1_20270113T090000Z|DECLINED");
}

TEST_F(GoogleAnswersIpc, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  seed();
  launch();
  ready();
  fake.clear_journal();
  const Json cases[] = {
      {{"event_id", master}, {"scope", "all"}, {"partstat", "MAYBE"}},
      {{"event_id", master}, {"scope", "all"}},
      {{"event_id", master}, {"scope", "this"}, {"partstat", "ACCEPTED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    auto refused = answer(c);
    EXPECT_NE(refused.code, 0) << refused.value.dump();
  }
  auto no_rid = answer(cases[2]);
  EXPECT_NE(no_rid.value.dump().find("error.calendar.partstat_recurrence_id_required"), std::string::npos)
      << no_rid.value.dump();
  // The series is at 09:00: 09:17 names no occurrence of it.
  auto no_occurrence = answer({{"event_id", master}, {"scope", "this"},
                               {"occurrence_recurrence_id", "2027-01-13T09:17:00"}, {"partstat", "ACCEPTED"}});
  EXPECT_NE(no_occurrence.code, 0);
  EXPECT_NE(no_occurrence.value.dump().find("error.calendar.invalid_recurrence_id"), std::string::npos)
      << no_occurrence.value.dump();
  for (const auto& r : fake.journal()) EXPECT_FALSE(r.path.starts_with("/google/calendar/v3/")) << r.path;
  EXPECT_EQ(own_status("ser1"), "needsAction");
}

// Killed after Google stored the answer and before the program heard back (the fake holds its answer): the row
// never took the answer, and the next round brings the server's copy in. (Several seconds: two program
// starts.)
TEST_F(GoogleAnswersIpc, AKillBetweenGooglesAnswerAndTheLocalCommitIsMendedByTheNextRound) {
  seed(/*patch_hold_ms=*/30000);
  launch();
  ready();
  std::thread caller([&] {
    answer({{"event_id", master}, {"scope", "all"}, {"partstat", "TENTATIVE"}});
  });
  ASSERT_TRUE(eventually([&] { return own_status("ser1") == "tentative"; }, 30s));
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  caller.join();
  EXPECT_NE(q("SELECT COALESCE(self_partstat, 'null') FROM events WHERE id = '" + master + "'"), "TENTATIVE")
      << "the local row changes only after the server's answer arrived";

  launch("restarted");
  round();
  EXPECT_TRUE(eventually([&] {
    return q("SELECT COALESCE(self_partstat, 'null') FROM events WHERE id = '" + master + "'") == "TENTATIVE";
  }, 60s));
}

}  // namespace
}  // namespace brimlet::testing

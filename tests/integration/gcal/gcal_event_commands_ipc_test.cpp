// The event commands of a Gmail account through the running program: what create_event, update_event and
// delete_event_cmd save is sent to Google by the push they start, as an insert under the id derived from the local
// uid, a patch and a delete; a guest's edit keeps the organiser's fields; Meet is asked for and polled; refused and
// failed writes, and inserts answered with anything but the event written, leave the rows for a later pass; and a
// program killed mid-write (twenty times over) or mid-sync converges on restart.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <set>
#include <thread>

#include "calendar/google_sync/push.h"
#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPrimaryEvents = "/google/calendar/v3/calendars/gina%40gmail.example/events";
constexpr const char* kTeam = "team@group.example";
constexpr const char* kHolidays = "holidays@group.example";

Json timed(const char* at) { return {{"dateTime", at}, {"timeZone", "UTC"}}; }

class GoogleEventCommandsIpc : public GmailProgram {
 protected:
  // Three calendars: the primary one offers Meet and holds a meeting someone else organises, the team calendar
  // has no Meet, and a subscribed one may only be read.
  void seed(int meet_pending_reads = 0, std::optional<int> generated = std::nullopt) {
    const Json invited = {{"id", "inv1"}, {"status", "confirmed"}, {"summary", "Board meeting"},
                          {"organizer", {{"email", "boss@corp.example"}}},
                          {"attendees", {{{"email", "boss@corp.example"}, {"organizer", true}}, {{"email", email}}}},
                          {"start", timed("2027-01-06T09:00:00Z")}, {"end", timed("2027-01-06T10:00:00Z")}};
    const Json own = {{"id", "t1"}, {"status", "confirmed"}, {"summary", "Stand-up"},
                      {"start", timed("2027-01-07T09:00:00Z")}, {"end", timed("2027-01-07T09:15:00Z")}};
    const Json holiday = {{"id", "h1"}, {"status", "confirmed"}, {"summary", "New year"},
                          {"start", {{"date", "2027-01-01"}}}, {"end", {{"date", "2027-01-02"}}}};
    Json body = {{"email", email}, {"meet_pending_reads", meet_pending_reads},
                 {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true},
                                 {"conferenceProperties", {{"allowedConferenceSolutionTypes", {"hangoutsMeet"}}}}},
                                {{"id", kTeam}, {"summary", "Team"}, {"accessRole", "writer"}},
                                {{"id", kHolidays}, {"summary", "Holidays"}, {"accessRole", "reader"}}}},
                 {"events", {{email, Json::array({invited})}, {kTeam, Json::array({own})},
                             {kHolidays, Json::array({holiday})}}}};
    if (generated) {
      body["generate"] = {{email, {{"count", *generated}, {"prefix", "bulk"}, {"start", "2027-01-01T00:00:00+00:00"},
                                   {"step_minutes", 60}}}};
    }
    fake.control("POST", "/__fake/gcal/seed", body);
    fake.control("POST", "/__fake/gtasks/seed", {{"email", email}, {"lists", Json::array()}});
  }

  // Signed in and the first round done: every seeded event is a row.
  void ready(int expected_events) {
    account = sign_in(3);
    ASSERT_FALSE(HasFailure());
    round();
    ASSERT_TRUE(eventually([&] { return rows() == expected_events; }, 60s)) << rows();
  }

  void round() {
    auto done = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
  }

  int rows() {
    const std::string n = q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'");
    return n.find_first_not_of("0123456789") == std::string::npos ? std::stoi(n) : -1;
  }

  std::string calendar_id(const std::string& url) {
    return q("SELECT id FROM calendars WHERE account_id = '" + account + "' AND url = '" + url + "'");
  }
  std::string event_id(const std::string& uid) { return q("SELECT id FROM events WHERE uid = '" + uid + "'"); }

  // Waits for the push that the command started: one more "calendar:auto_sync_completed"; its "ok".
  bool next_push(std::size_t before) {
    EXPECT_TRUE(eventually([&] { return completed_pushes(account).size() > before; }, 60s));
    const auto all = completed_pushes(account);
    return all.size() > before && all[before];
  }

  Called command(const std::string& name, const Json& args) { return call(*sandbox, name, args); }

  std::vector<FakeRequest> writes() {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal()) {
      if (r.method != "GET" && r.path.starts_with("/google/calendar/v3/calendars/")) out.push_back(std::move(r));
    }
    return out;
  }

  Json fake_event(const std::string& calendar, const std::string& id) {
    const Json state = fake.control("GET", "/__fake/gcal/state?email=" + email);
    const auto& events = state.at("events").at(calendar);
    return events.contains(id) ? events.at(id) : Json();
  }

  Json update_request(const std::string& id, const std::string& summary, const char* start, const char* end) {
    return {{"event_id", id}, {"summary", summary}, {"dtstart", start}, {"dtend", end}, {"all_day", false},
            {"event_timezone", "Asia/Seoul"}, {"attendees", Json::array()}};
  }

  // The "db:calendar_sync_failed" payloads the windows heard for an event row.
  std::vector<Json> failures_of(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events)) {
      if (text_member(e, "event") == "db:calendar_sync_failed" && text_member(e["payload"], "resource_id") == id) {
        out.push_back(e["payload"]);
      }
    }
    return out;
  }

  // create_event on the primary calendar; the row's id.
  std::string create_primary(const std::string& summary) {
    const Json request = {{"attendees", Json::array()}, {"calendar_id", calendar_id(email)},
                          {"summary", summary}, {"dtstart", "2027-01-20T10:00:00"},
                          {"dtend", "2027-01-20T11:00:00"}, {"all_day", false},
                          {"event_timezone", "Asia/Seoul"}};
    auto created = command("create_event", {{"accountId", account}, {"request", request}});
    EXPECT_EQ(created.code, 0) << created.value.dump();
    return created.code == 0 && created.value.is_string() ? created.value.get<std::string>() : "";
  }

  // Started again, a round and the pushes after it leave no row dirty.
  void restart_until_pushed() {
    launch("restarted");
    round();
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "' AND dirty = 1") == "0";
    }, 60s));
  }

  // Google holds each row's event exactly once, under the id derived from the row's uid, and the row is clean.
  void expect_on_google_once(const std::vector<std::string>& ids) {
    const Json state = fake.control("GET", "/__fake/gcal/state?email=" + email);
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      const std::string summary = q("SELECT summary FROM events WHERE id = '" + id + "'");
      int copies = 0;
      for (const auto& [key, event] : state.at("events").at(email).items()) {
        copies += event.value("summary", "") == summary && event.value("status", "") != "cancelled";
      }
      EXPECT_EQ(copies, 1) << summary;
      const auto derived = calendar::google_sync::derived_client_id(q("SELECT uid FROM events WHERE id = '" + id + "'"),
                                                                    false);
      ASSERT_TRUE(derived);
      EXPECT_EQ(q("SELECT IFNULL(url, '-') || '|' || dirty FROM events WHERE id = '" + id + "'"), *derived + "|0");
      EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE summary = '" + summary + "'"), "1");
    }
  }

  std::string account;
};

TEST_F(GoogleEventCommandsIpc, CreateUpdateAndDeleteReachGoogleAsInsertPatchAndDelete) {
  seed();
  launch();
  ready(3);
  fake.clear_journal();
  const auto pushes = completed_pushes(account).size();
  auto created = command("create_event", {{"accountId", account},
                                          {"request", {{"attendees", Json::array()}, {"calendar_id", calendar_id(email)}, {"summary", "Planning"},
                                                       {"dtstart", "2027-01-12T10:00:00"},
                                                       {"dtend", "2027-01-12T11:00:00"}, {"all_day", false},
                                                       {"event_timezone", "Asia/Seoul"}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  ASSERT_TRUE(created.value.is_string()) << created.value.dump();
  const std::string id = created.value.get<std::string>();
  ASSERT_TRUE(next_push(pushes));

  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, kPrimaryEvents);
  const Json inserted = Json::parse(sent[0].body);
  const std::string google_id = inserted.at("id");
  // The id Google got is the local UUID without its hyphens, and the row now carries it as uid and url.
  EXPECT_EQ(google_id.size(), 32u);
  EXPECT_EQ(google_id.find_first_not_of("0123456789abcdef"), std::string::npos) << google_id;
  EXPECT_EQ(inserted.at("start"), Json::parse(R"({"dateTime":"2027-01-12T10:00:00+09:00","timeZone":"Asia/Seoul"})"));
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || dirty FROM events WHERE id = '" + id + "'"),
            google_id + "|" + google_id + "|0");
  EXPECT_EQ(fake_event(email, google_id).value("summary", ""), "Planning");

  fake.clear_journal();
  auto updated = command("update_event", {{"accountId", account},
                                          {"request", update_request(id, "Planning v2", "2027-01-12T11:00:00",
                                                                     "2027-01-12T12:00:00")}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  ASSERT_TRUE(next_push(pushes + 1));
  sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, std::string(kPrimaryEvents) + "/" + google_id);
  EXPECT_EQ(fake_event(email, google_id).value("summary", ""), "Planning v2");
  EXPECT_EQ(fake_event(email, google_id).at("start").value("dateTime", ""), "2027-01-12T11:00:00+09:00");
  EXPECT_EQ(q("SELECT summary || '|' || dirty FROM events WHERE id = '" + id + "'"), "Planning v2|0");

  fake.clear_journal();
  auto deleted = command("delete_event_cmd", {{"accountId", account}, {"eventId", id}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(next_push(pushes + 2));
  sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(fake_event(email, google_id).value("status", ""), "cancelled");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE id = '" + id + "'"), "0");
}

TEST_F(GoogleEventCommandsIpc, AGuestsEditKeepsTheOrganisersFieldsAndARefusalLeavesTheServersCopy) {
  seed();
  launch();
  ready(3);
  const std::string inv = event_id("inv1");
  const std::string organisers = q("SELECT summary || '|' || dtstart || '|' || dtend FROM events WHERE id = '" + inv + "'");
  fake.clear_journal();
  const auto pushes = completed_pushes(account).size();
  Json edit = update_request(inv, "My title", "2027-01-06T20:00:00", "2027-01-06T21:00:00");
  edit["color"] = "#DC2127";
  edit["transp"] = "TRANSPARENT";
  auto updated = command("update_event", {{"accountId", account}, {"request", edit}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  // Saved at once with the organiser's title and time and the guest's own colour.
  EXPECT_EQ(q("SELECT summary || '|' || dtstart || '|' || dtend FROM events WHERE id = '" + inv + "'"), organisers);
  EXPECT_TRUE(organisers.starts_with("Board meeting|")) << organisers;
  EXPECT_EQ(q("SELECT color FROM events WHERE id = '" + inv + "'"), "#DC2127");
  ASSERT_TRUE(next_push(pushes));
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_NE(sent[0].query.find("sendUpdates=none"), std::string::npos) << sent[0].query;
  // Named first: a range over a member of a temporary outlives the temporary.
  const Json patch = Json::parse(sent[0].body);
  std::set<std::string> members;
  for (const auto& [key, value] : patch.items()) members.insert(key);
  EXPECT_EQ(members, (std::set<std::string>{"colorId", "reminders", "transparency"})) << sent[0].body;
  EXPECT_EQ(fake_event(email, "inv1").value("summary", ""), "Board meeting");
  EXPECT_EQ(fake_event(email, "inv1").value("colorId", ""), "11");

  // Google refuses the next edit as the organiser's to make: the row takes the server's copy back, clean.
  const Json refusal = {{"error", {{"code", 403}, {"message", "Forbidden"},
                                   {"errors", {{{"reason", "forbiddenForNonOrganizer"}}}}}}};
  fake.script(FakeMatch{.method = "PATCH", .path = std::string(kPrimaryEvents) + "/inv1"},
              {FakeAnswer{.status = 403, .json = refusal}});
  edit["color"] = "#7986CB";
  updated = command("update_event", {{"accountId", account}, {"request", edit}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  next_push(pushes + 1);
  EXPECT_TRUE(eventually([&] {
    return q("SELECT color || '|' || dirty FROM events WHERE id = '" + inv + "'") == "#DC2127|0";
  }, 20s)) << q("SELECT color || '|' || dirty FROM events WHERE id = '" + inv + "'");

  // A Meet choice on someone else's meeting is refused from the row's organiser alone, and nothing is stored.
  const std::string before = q("SELECT updated_at FROM events WHERE id = '" + inv + "'");
  fake.clear_journal();
  edit["use_google_meet"] = true;
  auto meet = command("update_event", {{"accountId", account}, {"request", edit}});
  ASSERT_NE(meet.code, 0);
  EXPECT_EQ(text_member(meet.value, "code"), "INTERNAL") << meet.value.dump();
  EXPECT_EQ(text_member(meet.value, "message"), "error.calendar.google_meet_organizer_required") << meet.value.dump();
  EXPECT_EQ(q("SELECT updated_at FROM events WHERE id = '" + inv + "'"), before);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(GoogleEventCommandsIpc, AMeetAskedForByCreateEventIsPolledUntilGoogleHasTheLink) {
  seed(/*meet_pending_reads=*/2);
  launch();
  ready(3);
  fake.clear_journal();
  const auto pushes = completed_pushes(account).size();
  auto created = command("create_event", {{"accountId", account},
                                          {"request", {{"attendees", Json::array()}, {"calendar_id", calendar_id(email)}, {"summary", "Review"},
                                                       {"dtstart", "2027-01-13T10:00:00"},
                                                       {"dtend", "2027-01-13T11:00:00"}, {"all_day", false},
                                                       {"event_timezone", "Asia/Seoul"}, {"use_google_meet", true}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value.get<std::string>();
  ASSERT_TRUE(next_push(pushes));
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  const Json conference = Json::parse(sent[0].body).at("conferenceData");
  EXPECT_EQ(conference.at("createRequest").at("conferenceSolutionKey"), Json::parse(R"({"type":"hangoutsMeet"})"));
  EXPECT_EQ(conference.at("createRequest").at("requestId"),
            q("SELECT conference_request_id FROM events WHERE id = '" + id + "'"));
  // Google still creates it: the row waits in 'poll'.
  EXPECT_EQ(q("SELECT conference_action || '|' || dirty FROM events WHERE id = '" + id + "'"), "poll|0");

  // Later rounds read the event until Google reports the conference made.
  fake.clear_journal();
  bool settled = false;
  for (int i = 0; i < 3 && !settled; ++i) {
    round();
    settled = eventually([&] {
      return q("SELECT COALESCE(conference_action, 'none') FROM events WHERE id = '" + id + "'") == "none";
    }, 10s);
  }
  ASSERT_TRUE(settled);
  const std::string google_id = q("SELECT url FROM events WHERE id = '" + id + "'");
  EXPECT_FALSE(fake.journal_for(std::string(kPrimaryEvents) + "/" + google_id).empty());
  EXPECT_NE(q("SELECT conference_json FROM events WHERE id = '" + id + "'").find("https://meet.example/"),
            std::string::npos);

  // The team calendar cannot have Meet: refused before anything is stored, by create and by update alike.
  auto on_team = command("create_event", {{"accountId", account},
                                          {"request", {{"attendees", Json::array()}, {"calendar_id", calendar_id(kTeam)}, {"summary", "No"},
                                                       {"dtstart", "2027-01-14T10:00:00"}, {"all_day", false},
                                                       {"use_google_meet", true}}}});
  EXPECT_EQ(text_member(on_team.value, "message"), "error.calendar.google_meet_unsupported") << on_team.value.dump();
  const std::string stand_up = q("SELECT dtstart || '|' || updated_at || '|' || dirty FROM events WHERE uid = 't1'");
  Json edit = update_request(event_id("t1"), "Stand-up", "2027-01-07T18:00:00", "2027-01-07T18:15:00");
  edit["use_google_meet"] = true;
  auto updated = command("update_event", {{"accountId", account}, {"request", edit}});
  EXPECT_EQ(text_member(updated.value, "message"), "error.calendar.google_meet_unsupported") << updated.value.dump();
  EXPECT_EQ(q("SELECT dtstart || '|' || updated_at || '|' || dirty FROM events WHERE uid = 't1'"), stand_up);
  EXPECT_EQ(rows(), 4);
}

TEST_F(GoogleEventCommandsIpc, FailedWritesStayDirtyUntilAPassLandsThemAndReadOnlyCalendarsAreRefused) {
  seed();
  launch();
  ready(3);
  const std::string team = event_id("t1");
  const auto pushes = completed_pushes(account).size();
  // Every write of the team calendar fails with 500: the edit stays saved and dirty, Google keeps its copy.
  fake.script(FakeMatch{.method = "PATCH", .path = "/google/calendar/v3/calendars/team%40group.example/events/t1"},
              {FakeAnswer{.status = 500, .body = "backend error", .times = 0}});
  auto updated = command("update_event", {{"accountId", account},
                                          {"request", update_request(team, "Stand-up moved", "2027-01-07T19:00:00",
                                                                     "2027-01-07T19:15:00")}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  next_push(pushes);
  EXPECT_EQ(q("SELECT summary || '|' || dirty FROM events WHERE id = '" + team + "'"), "Stand-up moved|1");
  EXPECT_EQ(fake_event(kTeam, "t1").value("summary", ""), "Stand-up");

  // Google answers again: the next round sends it once the rate limit has been waited out twice.
  fake.clear_scripts();
  const Json limited = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"},
                                   {"errors", {{{"reason", "rateLimitExceeded"}}}}}}};
  fake.script(FakeMatch{.method = "PATCH", .path = "/google/calendar/v3/calendars/team%40group.example/events/t1"},
              {FakeAnswer{.status = 429, .headers = {{"Retry-After", "0"}}, .json = limited, .times = 2}});
  fake.clear_journal();
  round();
  ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + team + "'") == "0"; }, 60s));
  EXPECT_EQ(fake_event(kTeam, "t1").value("summary", ""), "Stand-up moved");
  int patches = 0;
  for (const auto& w : writes()) patches += w.method == "PATCH" ? 1 : 0;
  EXPECT_EQ(patches, 3);

  // A calendar that may only be read takes neither an edit nor a deletion, and nothing is stored.
  const std::string holiday = event_id("h1");
  const Json edit = {{"event_id", holiday}, {"summary", "Mine now"}, {"dtstart", "2027-01-01"}, {"all_day", true},
                     {"attendees", Json::array()}};
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"update_event", {{"accountId", account}, {"request", edit}}},
                                                 {"delete_event_cmd", {{"accountId", account}, {"eventId", holiday}}}}) {
    SCOPED_TRACE(name);
    auto refused = command(name, args);
    EXPECT_EQ(text_member(refused.value, "code"), "VALIDATION") << refused.value.dump();
    EXPECT_EQ(text_member(refused.value, "message"), "error.calendar.gmail_write_unsupported");
  }
  EXPECT_EQ(q("SELECT summary || '|' || deleted || '|' || dirty FROM events WHERE id = '" + holiday + "'"),
            "New year|0|0");
}

// A token the sign-in has just stored counts as renewed for a minute (a refusal of it is retried with it once more
// instead of renewing it): this program takes every stored token as one obtained a while ago.
class GoogleEventCommandsIpcOldToken : public GoogleEventCommandsIpc {
 protected:
  GoogleEventCommandsIpcOldToken() { extra_env["BRIMLET_OAUTH_JUST_RENEWED_SECONDS"] = "0"; }
};

// Google stops taking the account's access token: it is refused, the program obtains a new token from the backend,
// once, and the edit lands with it.
TEST_F(GoogleEventCommandsIpcOldToken, ARevokedTokenIsRenewedOnceThroughTheBackendAndTheEditLands) {
  seed();
  launch();
  ready(3);
  // Cleared first: a pass still running may meet the revoked token at once.
  fake.clear_journal();
  const Json revoked = fake.control("POST", "/__fake/google/revoke", {{"email", email}});
  ASSERT_GE(revoked.value("revoked", 0), 1) << revoked.dump();
  const auto pushes = completed_pushes(account).size();
  auto updated = command("update_event", {{"accountId", account},
                                          {"request", update_request(event_id("t1"), "Stand-up (renewed)",
                                                                     "2027-01-07T18:00:00", "2027-01-07T18:15:00")}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  EXPECT_TRUE(next_push(pushes));
  EXPECT_EQ(fake_event(kTeam, "t1").value("summary", ""), "Stand-up (renewed)");
  int renewals = 0, refused = 0;
  for (const auto& r : fake.journal()) {
    renewals += r.path == "/graphql" && r.body.find("obtainAccessToken") != std::string::npos ? 1 : 0;
    // Whichever Google API meets the revoked token first (the round's contact pass may still be running) renews it
    // for all of them.
    refused += r.path.starts_with("/google/") && r.status == 401 ? 1 : 0;
  }
  EXPECT_EQ(renewals, 1);
  EXPECT_GE(refused, 1);
}

// The program is killed after Google stored the insert and before its answer arrived: on restart the push finds
// the event under the derived id (409), so Google has it once and the store has one row for it.
TEST_F(GoogleEventCommandsIpc, AKillAfterGoogleStoredTheInsertLeavesOneEventAndOneRow) {
  seed();
  launch();
  ready(3);
  confirm_onboarding(account);
  fake.script(FakeMatch{.method = "POST", .path = kPrimaryEvents}, {FakeAnswer{.hang = true}});
  fake.clear_journal();
  auto created = command("create_event", {{"accountId", account},
                                          {"request", {{"attendees", Json::array()}, {"calendar_id", calendar_id(email)}, {"summary", "Offsite"},
                                                       {"dtstart", "2027-01-15T10:00:00"},
                                                       {"dtend", "2027-01-15T11:00:00"}, {"all_day", false},
                                                       {"event_timezone", "Asia/Seoul"}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : fake.journal()) {
      if (r.method == "POST" && r.path == kPrimaryEvents) return true;
    }
    return false;
  }, 30s));
  const auto google_id = calendar::google_sync::derived_client_id(q("SELECT uid FROM events WHERE id = '" + id + "'"), false);
  ASSERT_TRUE(google_id);
  fake.control("POST", "/__fake/gcal/change",
               {{"email", email}, {"calendar", email},
                {"event", {{"id", *google_id}, {"status", "confirmed"}, {"summary", "Offsite"},
                           {"start", {{"dateTime", "2027-01-15T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
                           {"end", {{"dateTime", "2027-01-15T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}}});
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  fake.clear_scripts();
  fake.clear_journal();

  launch("restarted");
  round();
  ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + id + "'") == "0"; }, 60s));
  auto sent = writes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].status, 409);
  const Json state = fake.control("GET", "/__fake/gcal/state?email=" + email);
  int offsites = 0;
  for (const auto& [key, event] : state.at("events").at(email).items()) offsites += event.value("summary", "") == "Offsite";
  EXPECT_EQ(offsites, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE summary = 'Offsite'"), "1");
  EXPECT_EQ(q("SELECT url FROM events WHERE id = '" + id + "'"), *google_id);
}

// Killed while the first listing of a large calendar is under way: the store keeps no sync token for it, and the
// restarted program's round ends with exactly Google's events. (A few seconds: the pages are slowed so that the kill
// lands mid-listing.)
TEST_F(GoogleEventCommandsIpc, AKillMidFirstSyncIsCompletedByTheRestart) {
  constexpr int kBulk = 2000;
  seed(0, kBulk);
  launch();
  account = sign_in(3);
  ASSERT_FALSE(HasFailure());
  confirm_onboarding(account);
  fake.script(FakeMatch{.method = "GET", .path = kPrimaryEvents}, {FakeAnswer{.delay = 250ms, .times = 0}});
  fake.clear_journal();
  round();
  ASSERT_TRUE(eventually([&] { return fake.journal_for(kPrimaryEvents).size() >= 3; }, 60s));
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  EXPECT_LT(rows(), kBulk + 3);
  EXPECT_EQ(q("SELECT COALESCE(sync_token, 'none') FROM calendars WHERE id = '" + calendar_id(email) + "'"), "none");
  fake.clear_scripts();

  launch("restarted");
  round();
  ASSERT_TRUE(eventually([&] { return rows() == kBulk + 3; }, 120s)) << rows();
  EXPECT_EQ(q("SELECT COUNT(DISTINCT uid) FROM events WHERE uid LIKE 'bulk%'"), std::to_string(kBulk));
  EXPECT_NE(q("SELECT COALESCE(sync_token, 'none') FROM calendars WHERE id = '" + calendar_id(email) + "'"), "none");
}

// Each insert is answered with something that is not the event written: a 500, an empty object, text that is not
// JSON, members of the wrong types, an event under another id, 100 MB, and an event nested 10,000 levels deep; half
// of them Google carried out before it answered so. Each push ends as failed and names its row, which stays dirty.
// Started again, the program sends each insert once more under its derived id: Google answers 409 for those it has,
// and holds each event exactly once.
TEST_F(GoogleEventCommandsIpc, AnInsertAnsweredWithoutTheEventWrittenIsReportedAndReachesGoogleOnce) {
  seed();
  launch();
  ready(3);
  confirm_onboarding(account);
  const std::string deep = R"({"id":"x","etag":"\"1\"","d":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const std::vector<Case> cases{
      {"500", {.status = 500, .body = "backend error", .apply = true}},
      {"empty object", {.status = 200, .json = Json::object()}},
      {"not JSON", {.status = 200, .body = "<html>saved</html>", .apply = true}},
      {"wrong types", {.status = 200, .json = Json{{"id", 12}, {"etag", false}}}},
      {"another id", {.status = 200, .json = Json{{"id", "someoneelse1"}, {"etag", "\"7\""}}, .apply = true}},
      {"100 MB", {.status = 200, .body = R"({"id":"x","etag":"\"1\"","pad":")", .body_size = 100u << 20,
                  .body_tail = R"("})"}},
      {"10,000 deep", {.status = 200, .body = deep, .apply = true}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For good: the rows of the earlier cases stay dirty and each push sends them again before the new one.
    FakeAnswer answer = c.answer;
    answer.times = 0;
    fake.clear_scripts();
    fake.script(FakeMatch{.method = "POST", .path = kPrimaryEvents}, {answer});
    const auto before = completed_pushes(account).size();
    const std::string id = create_primary(std::string("Hostile ") + c.what);
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
    EXPECT_FALSE(next_push(before)) << "a push Google did not confirm";
    ASSERT_TRUE(eventually([&] { return !failures_of(id).empty(); }, 10s)) << id;
    EXPECT_EQ(text_member(failures_of(id).front(), "op"), "create");
    EXPECT_EQ(q("SELECT IFNULL(url, '-') || '|' || dirty FROM events WHERE id = '" + id + "'"), "-|1");
  }
  instance->stop();
  fake.clear_scripts();
  fake.clear_journal();

  restart_until_pushed();
  expect_on_google_once(ids);
  int inserts = 0;
  for (const auto& w : writes()) inserts += w.method == "POST" ? 1 : 0;
  EXPECT_EQ(inserts, static_cast<int>(ids.size())) << "each insert sent once more, no further";
}

// Twenty times the program is killed at some moment of an event's push: before its insert leaves, while the insert
// waits for its answer (which Google then carries out), or after. Started again, each event is on Google exactly
// once: the insert whose answer was lost goes again under the same derived id and is recognised by its 409.
TEST_F(GoogleEventCommandsIpc, KilledDuringTwentyPushesEachEventIsOnGoogleOnce) {
  seed();
  launch();
  ready(3);
  confirm_onboarding(account);
  fake.script(FakeMatch{.method = "POST", .path = kPrimaryEvents}, {FakeAnswer{.delay = 1500ms, .times = 0}});
  std::mt19937 chance(94);
  std::vector<std::string> ids;
  for (int turn = 0; turn < 20; ++turn) {
    SCOPED_TRACE(turn);
    if (turn > 0) launch("turn" + std::to_string(turn));
    const std::string id = create_primary("Killed " + std::to_string(turn));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(chance() % 3000));
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_EQ(instance->wait(10s), 128 + SIGKILL);
  }
  fake.clear_scripts();

  restart_until_pushed();
  expect_on_google_once(ids);
}

}  // namespace
}  // namespace brimlet::testing

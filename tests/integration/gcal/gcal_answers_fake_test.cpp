// Answers to Google invitations over the program's HTTP client against the fake's calendar routes: a series
// answered on the server's copy (only the own entry, under its etag, guests told), one occurrence found locally or
// among the series' instances, the refusals that send nothing or change nothing, a 412 race lost twice, a refused
// token renewed once, a rate limit waited out, the local commit around unpushed edits, and an invitation known
// only by its UID.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>

#include "account/credential.h"
#include "calendar/google_rsvp/by_ical_uid.h"
#include "calendar/google_rsvp/commit_local.h"
#include "calendar/google_rsvp/respond_event.h"
#include "calendar/google_rsvp/send_response.h"
#include "calendar/google_sync/event_pull.h"
#include "calendar/google_sync/pass.h"
#include "commands/calendar/event_commands.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/google_fake_store.h"
#include "support/zone_for_scope.h"
#include "unit/mail/mail_fixture.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::calendar::google_rsvp {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeMatch;
using brimlet::testing::FakeRequest;
using brimlet::testing::FakeZeph;
using caldav::ical::PartstatValue;
using Json = nlohmann::json;

// Runs the program's answers to Google invitations against the fake calendar server and compares
// three things: the requests sent, the event on the server and the local row. The fixture seeds
// the server, pulls the events into the local store with the real sync and empties the journal, so
// a test's request counts start after the pull. Answers go through respond_event or, when only the
// UID is known, respond_by_ical_uid, with stub tokens and callbacks that count their calls.
// Failures come from scripted answers laid over the fake's own routes.
constexpr const char* kEmail = "g@example.org";  // the fixture's Gmail account "gacc"
// The calendar id is percent-encoded in the path, "@" as "%40", because the journal's paths are
// compared in that form.
constexpr const char* kPrimary = "/google/calendar/v3/calendars/g%40example.org/events";
constexpr const char* kTeamId = "team@group.example";
constexpr const char* kTeam = "/google/calendar/v3/calendars/team%40group.example/events";

Json at(const char* when) { return {{"dateTime", when}, {"timeZone", "UTC"}}; }

// The user's own entry comes last, so the tests find it at index 2. Carol's entry carries a
// comment, a guest count and an unknown member, to show whether a patch sends back what it does
// not understand. Without the self mark, the own entry can be told by its address alone.
Json guests(bool own_marked_self = true) {
  Json own = {{"email", kEmail}, {"responseStatus", "needsAction"}};
  if (own_marked_self) own["self"] = true;
  return Json::array({{{"email", "boss@corp.example"}, {"organizer", true}, {"responseStatus", "accepted"}},
                      {{"email", "carol@corp.example"}, {"responseStatus", "needsAction"}, {"comment", "hi"},
                       {"additionalGuests", 1}, {"x-unknown", {{"kept", true}}}},
                      own});
}

// The fake is shared by the suite, while the local store, the token stubs and the counters belong
// to one test.
class GoogleAnswersFake : public brimlet::testing::GoogleFakeStoreTest {
 protected:
  static void SetUpTestSuite() { start_suite_fake("gcal-answers-machine", {{"BRIMLET_GOOGLE_CALENDAR_URL", "/google/calendar/v3"}}); }

  // The base class runs first, then the server state and the sync's memories left by the previous
  // test are dropped, so that the pull in seed starts afresh.
  void SetUp() override {
    MailStoreTest::SetUp();
    fake().reset();
    google_sync::forget_memories_for_tests();
    ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
    // Hands out the fake's valid token and counts the requests for it. A 401 therefore comes from
    // a script, not from a stale token.
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      ++handed;
      co_return fake().gmail_token(kEmail);
    };
    // Records the refused token and changes nothing else, so a test can tell whether a failure was
    // treated as a refused token.
    tokens.force_expire = [this](std::string, std::string refused) -> asio::awaitable<auth::oauth2::Result<void>> {
      expired.push_back(refused);
      co_return auth::oauth2::Result<void>{};
    };
  }

  // A weekly series someone else organises with one moved occurrence and one Google keeps as a plain instance, a
  // meeting the user organises, one the user is not invited to, and a single event that names the user only by
  // address; in the team calendar nothing, in a read-only one a copy of the series.
  void seed() {
    // Weekly from 6 January 2027 at 09:00 UTC, so the 13th and the 20th are its second and third
    // occurrences and the 14th is none.
    const Json series = {{"id", "ser1"}, {"status", "confirmed"}, {"summary", "Weekly"},
                         {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=10"}}, {"organizer", {{"email", "boss@corp.example"}}},
                         {"attendees", guests()}, {"start", at("2027-01-06T09:00:00Z")}, {"end", at("2027-01-06T10:00:00Z")}};
    // The second occurrence. The mark "_unlisted" keeps it out of the pull, so it exists on the
    // server with no local row.
    const Json plain_instance = {{"id", "ser1_20270113T090000Z"}, {"_unlisted", true}, {"status", "confirmed"},
                                 {"summary", "Weekly"}, {"recurringEventId", "ser1"},
                                 {"originalStartTime", at("2027-01-13T09:00:00Z")},
                                 {"organizer", {{"email", "boss@corp.example"}}}, {"attendees", guests()},
                                 {"start", at("2027-01-13T09:00:00Z")}, {"end", at("2027-01-13T10:00:00Z")}};
    // Moved from 09:00 to 11:00, while its id and originalStartTime keep the old time. The
    // occurrence is identified by that time and not by its present start.
    const Json moved = {{"id", "ser1_20270120T090000Z"}, {"status", "confirmed"}, {"summary", "Weekly (moved)"},
                        {"recurringEventId", "ser1"}, {"originalStartTime", at("2027-01-20T09:00:00Z")},
                        {"organizer", {{"email", "boss@corp.example"}}}, {"attendees", guests()},
                        {"start", at("2027-01-20T11:00:00Z")}, {"end", at("2027-01-20T12:00:00Z")}};
    // The user is the organiser here, which is refused although the attendee list names the user.
    const Json mine = {{"id", "own1"}, {"status", "confirmed"}, {"summary", "Mine"},
                       {"organizer", {{"email", kEmail}, {"self", true}}},
                       {"attendees", {{{"email", kEmail}, {"self", true}, {"organizer", true}},
                                      {{"email", "carol@corp.example"}}}},
                       {"start", at("2027-01-07T09:00:00Z")}, {"end", at("2027-01-07T10:00:00Z")}};
    const Json uninvited = {{"id", "other1"}, {"status", "confirmed"}, {"summary", "Other"},
                            {"organizer", {{"email", "boss@corp.example"}}},
                            {"attendees", {{{"email", "boss@corp.example"}, {"organizer", true}},
                                           {{"email", "carol@corp.example"}}}},
                            {"start", at("2027-01-08T09:00:00Z")}, {"end", at("2027-01-08T10:00:00Z")}};
    // The user's address is written in other case and has no self mark, so finding the entry takes
    // a comparison that ignores case. It is the second attendee, index 1. The event is
    // transparent, which makes a changed TRANSP visible in the local row.
    const Json single = {{"id", "single1"}, {"status", "confirmed"}, {"summary", "Single"},
                         {"transparency", "transparent"}, {"organizer", {{"email", "boss@corp.example"}}},
                         {"attendees", {{{"email", "boss@corp.example"}, {"organizer", true}},
                                        {{"email", "G@Example.ORG"}, {"responseStatus", "needsAction"}}}},
                         {"start", at("2027-01-09T09:00:00Z")}, {"end", at("2027-01-09T10:00:00Z")}};
    // Owner, writer and reader access, so that an answer by UID has two calendars to search and
    // one to leave out.
    const Json calendars = Json::array({{{"id", kEmail}, {"summary", kEmail}, {"accessRole", "owner"}, {"primary", true}},
                                        {{"id", kTeamId}, {"summary", "Team"}, {"accessRole", "writer"}},
                                        {{"id", "ro@group.example"}, {"summary", "RO"}, {"accessRole", "reader"}}});
    fake().control("POST", "/__fake/gcal/seed",
                   {{"email", kEmail}, {"calendars", calendars},
                    {"events", {{kEmail, {series, plain_instance, moved, mine, uninvited, single}},
                                {kTeamId, Json::array()}, {"ro@group.example", {series}}}}});
    // The rows come from the real sync instead of hand-written SQL, so ids, etags and attendees
    // are stored as the program stores them.
    auto pulled = rt::testing::run_on(runtime.executor(), google_sync::sync_all("gacc", std::nullopt, pool, cancel));
    ASSERT_TRUE(pulled) << pulled.error();
    // The pull's own requests are dropped here, as the tests count requests exactly.
    fake().clear_journal();
  }

  // Finds the local row id for a Google id, which is kept in the url column. The calendar is part
  // of the search because the read-only calendar is seeded with a series of the same id.
  std::string row_of(const std::string& google_id, const std::string& calendar = kEmail) {
    return q("SELECT e.id FROM events e JOIN calendars c ON c.id = e.calendar_id WHERE e.url = '" + google_id +
             "' AND c.url = '" + calendar + "'");
  }

  // The stub token access replaces the default one, so the answer gets its token from this
  // fixture.
  ClientSource source() {
    ClientSource s{pool, "gacc", std::nullopt};
    s.token_access = tokens;
    return s;
  }
  // The first callback stands for telling the windows, the second for starting a sync. Tests check
  // both counts, since a single event or one occurrence must not start a sync.
  RsvpCallbacks callbacks() { return {[this] { ++notified; }, [this] { ++kicked; }}; }

  // Runs the whole answer on the runtime and blocks until it ends, so the journal and the rows can
  // be read right after it. A test that has to act during the answer calls this from another
  // thread.
  std::expected<RsvpAnswer, error::IpcError> answer(const std::string& event_id, RsvpScope scope,
                                                    PartstatValue partstat = PartstatValue::ACCEPTED,
                                                    std::optional<std::string> comment = std::nullopt) {
    return rt::testing::run_on(runtime.executor(), respond_event(pool, source(), callbacks(), "gacc", event_id,
                                                                 std::move(scope), partstat, std::move(comment)));
  }

  // Keeps the journal's order and drops whatever lies outside the calendar API, such as the
  // control requests the tests make themselves.
  std::vector<FakeRequest> calendar_requests() {
    std::vector<FakeRequest> out;
    for (auto& r : fake().journal()) {
      if (r.path.starts_with("/google/calendar/v3/")) out.push_back(std::move(r));
    }
    return out;
  }
  static std::string line(const FakeRequest& r) { return r.method + " " + r.path; }

  // Reads the event from the server's state over a control route, so that looking does not add to
  // the calendar requests. A missing calendar or event throws.
  Json fake_event(const std::string& calendar, const std::string& id) {
    const Json state = fake().control("GET", "/__fake/gcal/state?email=" + std::string(kEmail));
    return state.at("events").at(calendar).at(id);
  }
  // Gives answer, TRANSP and etag as one text, for example "DECLINED|null|..." for a row without
  // TRANSP. COALESCE is needed because joining a NULL in SQL makes the whole text NULL.
  std::string row_answer(const std::string& id) {
    return q("SELECT COALESCE(self_partstat, 'null') || '|' || COALESCE(transp, 'null') || '|' || "
             "COALESCE(etag, 'null') FROM events WHERE id = '" + id + "'");
  }

  rt::Runtime runtime{2};
  rt::CancellationToken cancel;
  gmail::auth_retry::TokenAccess tokens;
  int handed = 0, notified = 0, kicked = 0;
  std::vector<std::string> expired;
};

// The answer starts from the row of the moved occurrence but covers the whole series, so the
// request, the returned id and the changed row must all be the master's.
TEST_F(GoogleAnswersFake, ASeriesAnswerPatchesOnlyTheOwnEntryUnderTheEtagAndTheMasterRowFollows) {
  seed();
  const std::string master = row_of("ser1");
  const std::string moved = row_of("ser1_20270120T090000Z");
  ASSERT_FALSE(master.empty());
  ASSERT_FALSE(moved.empty());
  // Taken before the answer, because the patch gives the event a new etag and If-Match has to
  // carry the one that was read.
  const std::string etag_before = fake_event(kEmail, "ser1").at("etag");
  const std::string moved_before = q("SELECT attendees_json FROM events WHERE id = '" + moved + "'");

  // Answered from the moved occurrence: the series is what is answered.
  auto done = answer(moved, RsvpAll{}, PartstatValue::ACCEPTED, std::string("  see you  "));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->event_id, master);
  EXPECT_EQ(done->exception_event_id, std::nullopt);

  const auto sent = calendar_requests();
  // One read and one write. The attendee list is patched as a whole, so it has to be read from the
  // server first.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(line(sent[0]), "GET " + std::string(kPrimary) + "/ser1");
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(line(sent[1]), "PATCH " + std::string(kPrimary) + "/ser1");
  EXPECT_EQ(sent[1].query, "sendUpdates=all");
  EXPECT_EQ(sent[1].header("If-Match"), std::optional<std::string>(etag_before));
  const Json body = Json::parse(sent[1].body);
  // A single member in the body: anything more could overwrite a change made elsewhere to the
  // title or the time.
  ASSERT_EQ(body.size(), 1u) << body.dump();
  // The expected list is the seeded one with two changes at index 2. The comment was given with
  // blanks around it and is sent without them.
  Json want = guests();
  want[2]["responseStatus"] = "accepted";
  want[2]["comment"] = "see you";
  EXPECT_EQ(body.at("attendees"), want) << "every other entry and member travels back as read";

  const Json server = fake_event(kEmail, "ser1");
  // The row holds the etag from after the patch, so it matches the server without waiting for a
  // sync.
  EXPECT_EQ(q("SELECT self_partstat || '|' || etag FROM events WHERE id = '" + master + "'"),
            "ACCEPTED|" + server.at("etag").get<std::string>());
  EXPECT_NE(q("SELECT attendees_json FROM events WHERE id = '" + master + "'").find("see you"), std::string::npos);
  EXPECT_EQ(q("SELECT attendees_json FROM events WHERE id = '" + moved + "'"), moved_before)
      << "the occurrences are left to the sync the answer starts";
  EXPECT_EQ(notified, 1);
  // A whole series was answered, so a sync is started to bring its occurrences up to date.
  EXPECT_EQ(kicked, 1);
  EXPECT_TRUE(expired.empty());
}

// Without a live master row (the user deleted the series, whose deletion has not reached Google yet), the occurrence
// the user answered from stands for the series: its own Google id is patched and its row takes the answer; no push
// follows, as the row has no rule of its own.
TEST_F(GoogleAnswersFake, AnOccurrenceWithoutItsMasterAnswersForItself) {
  // This test needs both rows: the moved occurrence to answer from, and the master to delete.
  seed();
  const std::string moved = row_of("ser1_20270120T090000Z");
  // The deletion's own push goes nowhere: no Google push is installed in this process.
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  auto deleted = rt::testing::run_on(runtime.executor(),
                                     commands::calendar::delete_event(pool, std::nullopt, "gacc", row_of("ser1")));
  ASSERT_TRUE(deleted) << deleted.error().message;
  // The deleted master stays in the table with its flag set, so the answer must look at the flag
  // and not just at whether a row exists.
  ASSERT_EQ(q("SELECT deleted FROM events WHERE url = 'ser1'"), "1");
  auto done = answer(moved, RsvpAll{}, PartstatValue::DECLINED);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->event_id, moved);
  const auto sent = calendar_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The id names the original 09:00 start, although the occurrence now begins at 11:00.
  EXPECT_EQ(line(sent[1]), "PATCH " + std::string(kPrimary) + "/ser1_20270120T090000Z");
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE id = '" + moved + "'"), "DECLINED");
  // On the server the series still exists and its own answer is untouched.
  EXPECT_EQ(fake_event(kEmail, "ser1").at("attendees")[2].value("responseStatus", ""), "needsAction");
  EXPECT_EQ(kicked, 0);
  EXPECT_EQ(notified, 1);
}

// Answers the same occurrence twice. The first time there is no local row, so Google is asked
// which instance it is; that answer stores an exception row, which names the instance the second
// time.
TEST_F(GoogleAnswersFake, OneOccurrenceIsFoundAmongTheInstancesOnceAndThenByItsOwnRow) {
  seed();
  const std::string master = row_of("ser1");
  // Without this the first answer could find the instance locally and the lookup would go
  // untested.
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE url = 'ser1_20270113T090000Z'"), "0");
  const std::string master_answer = q("SELECT COALESCE(self_partstat, 'null') FROM events WHERE id = '" + master + "'");

  // The occurrence is named by its original start, and the new row's recurrence_id has the same
  // form.
  auto first = answer(master, RsvpThis{"2027-01-13T09:00:00"}, PartstatValue::DECLINED);
  ASSERT_TRUE(first) << first.error().message << " " << first.error().detail.value_or("");
  EXPECT_EQ(first->event_id, master);
  ASSERT_TRUE(first->exception_event_id);
  auto sent = calendar_requests();
  // The lookup among the instances, then the usual read and patch of the instance found.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(line(sent[0]), "GET " + std::string(kPrimary) + "/ser1/instances");
  EXPECT_EQ(line(sent[1]), "GET " + std::string(kPrimary) + "/ser1_20270113T090000Z");
  EXPECT_EQ(line(sent[2]), "PATCH " + std::string(kPrimary) + "/ser1_20270113T090000Z");
  // The new exception row has the instance's Google id, the original start and the answer.
  EXPECT_EQ(q("SELECT url || '|' || recurrence_id || '|' || self_partstat FROM events WHERE id = '" +
              *first->exception_event_id + "'"),
            "ser1_20270113T090000Z|2027-01-13T09:00:00|DECLINED");
  EXPECT_EQ(q("SELECT COALESCE(self_partstat, 'null') FROM events WHERE id = '" + master + "'"), master_answer)
      << "one occurrence leaves the series' own answer";
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(kicked, 0);

  // Answered again: the row found locally names the instance, so no lookup, and the same row carries it.
  fake().clear_journal();
  auto again = answer(master, RsvpThis{"2027-01-13T09:00:00"}, PartstatValue::TENTATIVE);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->exception_event_id, first->exception_event_id);
  sent = calendar_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(line(sent[0]), "GET " + std::string(kPrimary) + "/ser1_20270113T090000Z");
  // Still one row, now with the later answer: the second answer updated the exception and did not
  // add another.
  EXPECT_EQ(q("SELECT COUNT(*) || '|' || MAX(self_partstat) FROM events WHERE url = 'ser1_20270113T090000Z'"),
            "1|TENTATIVE");
  EXPECT_EQ(kicked, 0);
}

// Runs the refused answers one after another and compares all event rows once at the end, so a
// write by any of them would show.
TEST_F(GoogleAnswersFake, RefusalsSendNoWriteAndChangeNoRow) {
  seed();
  const std::string master = row_of("ser1");
  // The user's new event, saved and not yet sent to Google.
  const Json fields = {{"calendar_id", q("SELECT calendar_id FROM events WHERE id = '" + master + "'")},
                       {"summary", "x"}, {"dtstart", "2027-02-01T09:00:00"}, {"dtend", "2027-02-01T10:00:00"},
                       {"all_day", false}, {"attendees", Json::array()}};
  auto request = fields.get<calendar::requests::CreateEventRequest>();
  ASSERT_FALSE(commands::calendar::take_event_times(request));
  auto created = rt::testing::run_on(runtime.executor(),
                                     commands::calendar::create_event(pool, std::nullopt, "gacc", std::move(request)));
  ASSERT_TRUE(created) << created.error().message;
  const std::string unsent = *created;
  // Unsent means marked dirty and without a Google id, so there is nothing on the server to patch.
  ASSERT_EQ(q("SELECT dirty || '|' || COALESCE(url, '') FROM events WHERE id = '" + unsent + "'"), "1|");
  // Joins the ids, attendees, answers and etags of all rows into one text. COALESCE keeps a row
  // without an answer or etag from dropping out, as group_concat skips NULL.
  const std::string rows_before = q("SELECT group_concat(id || attendees_json || COALESCE(self_partstat, '') || "
                                    "COALESCE(etag, ''), ';') FROM events");
  // The last member is the number of calendar requests expected. An unknown row or an event
  // without a Google id is refused before anything is sent. The organiser and the uninvited user
  // are found out after one read, the missing occurrence after one lookup.
  struct Case {
    const char* name;
    std::string event_id;
    RsvpScope scope;
    error::IpcError want;
    int requests;
  } cases[] = {
      {"organiser", row_of("own1"), RsvpAll{},
       error::IpcError::validation_with_detail("error.calendar.self_not_in_attendees", "organizer"), 1},
      {"not invited", row_of("other1"), RsvpAll{},
       error::IpcError::validation_with_detail("error.calendar.self_not_in_attendees", kEmail), 1},
      {"never sent", unsent, RsvpAll{},
       error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", std::string(kNoGoogleId)), 0},
      {"no such occurrence", master, RsvpThis{"2027-01-14T09:00:00"},
       error::IpcError::not_found("error.calendar.event_not_found"), 1},
      {"unknown row", "nope", RsvpAll{},
       error::IpcError::not_found_with_detail("error.calendar.event_not_found", "no event row with id nope"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().clear_journal();
    auto done = answer(c.event_id, c.scope);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.want) << done.error().message << " " << done.error().detail.value_or("");
    const auto sent = calendar_requests();
    EXPECT_EQ(static_cast<int>(sent.size()), c.requests);
    // Reads are allowed before a refusal, a write is not.
    for (const auto& r : sent) EXPECT_EQ(r.method, "GET");
  }
  EXPECT_EQ(q("SELECT group_concat(id || attendees_json || COALESCE(self_partstat, '') || COALESCE(etag, ''), ';') "
              "FROM events"),
            rows_before);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(kicked, 0);
}

// A 412 means the event changed between the read and the patch. The answer then reads the event
// again and patches that copy once more; a second 412 is reported as a failure.
TEST_F(GoogleAnswersFake, A412IsAnsweredOnceMoreFromAFreshCopyAndASecondEndsTheAnswer) {
  seed();
  const std::string single = row_of("single1");
  const std::string before = row_answer(single);
  const Json refusal = {{"error", {{"code", 412}, {"message", "Precondition Failed"}}}};
  // Two refusals, one for each of the two attempts.
  fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimary) + "/single1"},
                {FakeAnswer{.status = 412, .json = refusal, .times = 2}});
  auto lost = answer(single, RsvpAll{});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, error::ErrorCode::network);
  EXPECT_EQ(lost.error().message, "error.calendar.rsvp_send_failed");
  EXPECT_NE(lost.error().detail.value_or("").find("412"), std::string::npos) << lost.error().detail.value_or("");
  auto sent = calendar_requests();
  ASSERT_EQ(sent.size(), 4u);
  // Read, patch, read, patch: the second patch is built on a new read and does not reuse the old
  // copy.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].method, i % 2 == 0 ? "GET" : "PATCH");
  // The local row is written after the server accepts, so a lost race leaves it as it was.
  EXPECT_EQ(row_answer(single), before);
  EXPECT_EQ(notified, 0);

  // Another client changed the event meanwhile: the one 412 is followed by an answer on the newer copy, which
  // keeps the other client's change.
  fake().clear_journal();
  fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimary) + "/single1"},
                {FakeAnswer{.status = 412, .json = refusal}});
  // Changes the location on the server while the local row still has the old copy. Had the second
  // attempt not kept it, "Room 9" would be gone below.
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kEmail}, {"event", {{"id", "single1"}, {"location", "Room 9"}}}});
  auto won = answer(single, RsvpAll{}, PartstatValue::TENTATIVE);
  ASSERT_TRUE(won) << won.error().message;
  // The refused attempt and the one that succeeds, two requests each.
  EXPECT_EQ(calendar_requests().size(), 4u);
  const Json server = fake_event(kEmail, "single1");
  EXPECT_EQ(server.value("location", ""), "Room 9");
  EXPECT_EQ(server.at("attendees")[1].value("responseStatus", ""), "tentative")
      << "the own entry is matched by address, ASCII case aside";
  // Not a series: no push; the row is clean, so its TRANSP and etag are the server's.
  EXPECT_EQ(row_answer(single), "TENTATIVE|TRANSPARENT|" + server.at("etag").get<std::string>());
  EXPECT_EQ(kicked, 0);
}

// A 401 expires the token and runs the whole answer again with a new one. This happens once, so a
// server that keeps refusing cannot hold the answer in a loop.
TEST_F(GoogleAnswersFake, ARefusedTokenIsExpiredAndTheAnswerRunsOnceMore) {
  seed();
  const Json unauthorised = {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}};
  fake().script(FakeMatch{.method = "GET", .path = std::string(kPrimary) + "/single1"},
                {FakeAnswer{.status = 401, .json = unauthorised}});
  auto done = answer(row_of("single1"), RsvpAll{});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(expired.size(), 1u);
  // One token for the refused run and one for the run after it.
  EXPECT_EQ(handed, 2);
  EXPECT_EQ(fake_event(kEmail, "single1").at("attendees")[1].value("responseStatus", ""), "accepted");

  // Refused twice: the auth error is the answer's failure, and nothing was written.
  expired.clear();
  fake().script(FakeMatch{.method = "GET", .path = std::string(kPrimary) + "/single1"},
                {FakeAnswer{.status = 401, .json = unauthorised, .times = 2}});
  auto refused = answer(row_of("single1"), RsvpAll{}, PartstatValue::DECLINED);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.calendar.rsvp_send_failed");
  // The second refusal ends the answer without expiring another token.
  EXPECT_EQ(expired.size(), 1u);
  // Still the answer from the first half of the test; the DECLINED of the second half did not
  // reach the server.
  EXPECT_EQ(fake_event(kEmail, "single1").at("attendees")[1].value("responseStatus", ""), "accepted");
}

// A rate limit on the patch is waited out (one wait of the first backoff, at most 0.75 s) and the same patch goes
// again; the token is not renewed for it.
TEST_F(GoogleAnswersFake, ARateLimitedPatchIsSentAgainAfterItsWait) {
  seed();
  const Json limited = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"},
                                   {"errors", {{{"reason", "rateLimitExceeded"}}}}}}};
  fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimary) + "/single1"},
                {FakeAnswer{.status = 429, .json = limited}});
  auto done = answer(row_of("single1"), RsvpAll{});
  ASSERT_TRUE(done) << done.error().message << " " << done.error().detail.value_or("");
  const auto sent = calendar_requests();
  // One read and two patches. Unlike a 412, a rate limit does not mean the copy is old, so it is
  // not read again.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].status, 429);
  EXPECT_EQ(sent[2].method, "PATCH");
  EXPECT_EQ(sent[2].body, sent[1].body);
  // The first wait is at least 0.5 s; the bound is a little lower to leave room for how the times
  // are measured.
  EXPECT_GE(sent[2].started - sent[1].ended, 0.45);
  EXPECT_TRUE(expired.empty());
}

// A manual clock that keeps the deadline of every wait armed on it, so that a test can step time exactly to each
// deadline: the next wait then starts from that deadline, whichever thread arms it.
class DeadlineClock final : public rt::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  // The deadline is noted before the inner clock arms the timer. Whoever sees the timer through
  // wait_for_timers can therefore rely on last_deadline being its deadline. The lock is released
  // before the inner clock is called.
  std::shared_ptr<rt::ClockTimer> call_at(time_point deadline, const asio::any_io_executor& executor,
                                          std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      deadlines_.push_back(deadline);
    }
    return inner_.call_at(deadline, executor, std::move(fn));
  }
  bool wait_for_timers(std::size_t count) const { return inner_.wait_for_timers(count); }
  std::size_t pending_timers() const { return inner_.pending_timers(); }
  // Needs at least one wait armed before, as the list must not be empty. The test waits for the
  // timer first.
  time_point last_deadline() const {
    std::lock_guard lock(mutex_);
    return deadlines_.back();
  }
  // The inner clock moves by a length, so the target time is turned into the distance from now.
  void advance_to(time_point when) { inner_.advance(when - inner_.now()); }

 private:
  rt::ManualClock inner_;
  // Waits are armed on the runtime's threads while the test thread reads the deadlines. It is
  // mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<time_point> deadlines_;
};

// Rate limits in a row on one patch, walked on a manual clock: each wait is the backoff (0.5, 1, 2, 4 s) stretched
// by less than half. Four are waited out and the fifth attempt lands; a fifth limit ends the retry, as the next
// backoff reaches the cap.
TEST_F(GoogleAnswersFake, FourRateLimitsInARowAreWaitedOutAndAFifthEndsTheAnswer) {
  // Runs the answer on a second thread while this one moves the clock from deadline to deadline,
  // so waits adding up to at least 7.5 s pass without real waiting.
  seed();
  DeadlineClock clock;
  google_rsvp::testing::set_rate_wait_clock(&clock);
  // Takes the clock out again even when an assertion leaves the test early. It is declared after
  // the clock and so destroyed before it, which keeps the hook from pointing at a dead object.
  struct Reset {
    ~Reset() { google_rsvp::testing::set_rate_wait_clock(nullptr); }
  } reset_clock;
  const Json limited = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"},
                                   {"errors", {{{"reason", "rateLimitExceeded"}}}}}}};
  const std::string single = row_of("single1");
  // The first number is how many patches in a row get a 429, the second member whether the answer
  // succeeds in the end.
  struct Case {
    int limits;
    bool lands;
  } cases[] = {{4, true}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    fake().clear_journal();
    fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimary) + "/single1"},
                  {FakeAnswer{.status = 429, .json = limited, .times = c.limits}});
    // On its own thread because the call blocks until the answer ends, and the answer cannot end
    // until the loop below moves the clock.
    auto pending = std::async(std::launch::async, [&] { return answer(single, RsvpAll{}, PartstatValue::TENTATIVE); });
    auto patches = [&] {
      std::size_t n = 0;
      for (const auto& r : calendar_requests()) n += r.method == "PATCH";
      return n;
    };
    // Doubles with each round: 500, 1000, 2000 and 4000 ms. With the stretch the waits stay below
    // 750, 1500, 3000 and 6000 ms.
    auto backoff = std::chrono::milliseconds(500);
    for (int wait = 1; wait <= 4; ++wait, backoff *= 2) {
      SCOPED_TRACE(wait);
      // The deadline may be read only after the timer is armed; before that, the last one belongs
      // to the previous wait or does not exist.
      ASSERT_TRUE(clock.wait_for_timers(1)) << "the wait never began";
      // The wait numbered n follows n refused patches, so no patch was sent ahead of its wait.
      EXPECT_EQ(patches(), static_cast<std::size_t>(wait));
      // Time stands at the previous deadline (or the start), where this wait began.
      const auto length = clock.last_deadline() - clock.now();
      EXPECT_GE(length, backoff);
      EXPECT_LT(length, backoff * 3 / 2);
      // Moves exactly to the deadline. Going further would make the next wait start late and blur
      // its measured length.
      clock.advance_to(clock.last_deadline());
      // The patch goes over a real connection from another thread, so its arrival is polled for.
      EXPECT_TRUE(rt::testing::eventually([&] { return patches() == static_cast<std::size_t>(wait) + 1; }))
          << "the next attempt never went out";
    }
    auto done = pending.get();
    // The first attempt and one after each of the four waits. With four limits the fifth patch is
    // accepted, with five it is refused as well.
    EXPECT_EQ(patches(), 5u);
    EXPECT_EQ(clock.pending_timers(), 0u) << "no fifth wait";
    if (c.lands) {
      ASSERT_TRUE(done) << done.error().message << " " << done.error().detail.value_or("");
      EXPECT_EQ(fake_event(kEmail, "single1").at("attendees")[1].value("responseStatus", ""), "tentative");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, error::ErrorCode::network);
      EXPECT_EQ(done.error().message, "error.calendar.rsvp_send_failed");
      EXPECT_NE(done.error().detail.value_or("").find("rate_limited"), std::string::npos)
          << done.error().detail.value_or("");
    }
  }
  EXPECT_TRUE(expired.empty()) << "a rate limit renews no token";
}

// Google answers the patch of an occurrence with the instance cancelled meanwhile: the answer stands, but no
// exception row is made of a cancelled instance, and the calendar is still told to refresh.
TEST_F(GoogleAnswersFake, AnOccurrenceGoogleReportsCancelledGetsNoExceptionRow) {
  // The occurrence of the 13th has no local row at this point, so a row appearing later could come
  // only from the answer.
  seed();
  const std::string master = row_of("ser1");
  const std::string rows_before = q("SELECT COUNT(*) FROM events");
  // Starts from the server's own copy so that the scripted answer is a complete event. The mark
  // "_unlisted" belongs to the seeding and is taken out.
  Json cancelled = fake_event(kEmail, "ser1_20270113T090000Z");
  cancelled.erase("_unlisted");
  cancelled["status"] = "cancelled";
  cancelled["etag"] = "\"e-cancelled\"";
  fake().script(FakeMatch{.method = "PATCH", .path = std::string(kPrimary) + "/ser1_20270113T090000Z"},
                {FakeAnswer{.status = 200, .json = cancelled}});
  auto done = answer(master, RsvpThis{"2027-01-13T09:00:00"}, PartstatValue::ACCEPTED);
  ASSERT_TRUE(done) << done.error().message << " " << done.error().detail.value_or("");
  EXPECT_EQ(done->event_id, master);
  // The answer succeeds but names no exception, since there is no row to name.
  EXPECT_EQ(done->exception_event_id, std::nullopt);
  const auto sent = calendar_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(line(sent[2]), "PATCH " + std::string(kPrimary) + "/ser1_20270113T090000Z");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE url = 'ser1_20270113T090000Z'"), "0");
  // The count covers the whole table, so a row stored under another id would show too.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), rows_before);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(kicked, 0);
}

// Calls commit_local directly with a hand-made server event, to see what it writes to a dirty row,
// a clean row and a row that is gone.
TEST_F(GoogleAnswersFake, TheLocalCommitKeepsUnpushedEditsAndTakesTheServersValuesOnACleanRow) {
  seed();
  const std::string single = row_of("single1");
  // Carries an etag but no transparency. The first guest is the user, in other case than the
  // account's address; the second has no address.
  gmail::calendar::models::GEvent patched;
  patched.id = "single1";
  patched.etag = "\"e-new\"";
  patched.attendees.push_back({.email = std::string("G@Example.ORG"), .response_status = std::string("declined")});
  patched.attendees.push_back({.email = std::nullopt, .response_status = std::string("accepted")});

  // The local commit's own reading of a row with an unsent edit (and a tag of its own to tell which one it keeps),
  // then of a clean one.
  brimlet::test::exec(pool, "UPDATE events SET dirty = 1, transp = 'TRANSPARENT', etag = '\"local\"' WHERE id = '" +
                                single + "'");
  rt::testing::run_on(runtime.executor(), commit_local(pool, single, patched, kEmail));
  // The answer is taken over even on a dirty row. TRANSP and etag stay local, as they belong to
  // the edit that still has to be pushed.
  EXPECT_EQ(row_answer(single), "DECLINED|TRANSPARENT|\"local\"");
  EXPECT_EQ(q("SELECT json_array_length(attendees_json) FROM events WHERE id = '" + single + "'"), "1")
      << "a guest without an address is dropped";

  // The same event again on a clean row, where the server's etag and transparency now replace the
  // local ones.
  brimlet::test::exec(pool, "UPDATE events SET dirty = 0 WHERE id = '" + single + "'");
  rt::testing::run_on(runtime.executor(), commit_local(pool, single, patched, kEmail));
  EXPECT_EQ(row_answer(single), "DECLINED|null|\"e-new\"") << "no transparency is opaque";
  patched.etag.reset();
  rt::testing::run_on(runtime.executor(), commit_local(pool, single, patched, kEmail));
  EXPECT_EQ(row_answer(single), "DECLINED|null|\"e-new\"") << "a missing etag keeps the stored one";
  // A row deleted meanwhile: nothing to write, and no failure.
  rt::testing::run_on(runtime.executor(), commit_local(pool, "gone", patched, kEmail));
}

// Adds answers that start from a mail, where the UID and perhaps a recurrence id are known and
// there may be no local row.
class GoogleAnswersByUid : public GoogleAnswersFake {
 protected:
  std::expected<void, error::IpcError> by_uid(const std::string& uid, std::optional<std::string> recurrence_id,
                                              PartstatValue partstat = PartstatValue::ACCEPTED) {
    // Counts its runs and succeeds. The tests use the count to check that it runs after an answer
    // that went through and not after one that failed.
    FollowUp follow = [this]() -> asio::awaitable<std::expected<void, error::IpcError>> {
      ++followed;
      co_return std::expected<void, error::IpcError>{};
    };
    return rt::testing::run_on(runtime.executor(),
                               respond_by_ical_uid(pool, source(), callbacks(), "gacc", uid, std::move(recurrence_id),
                                                   partstat, std::nullopt, std::move(follow)));
  }
  int followed = 0;
};

// The calendars that may be written are searched in order until one holds the UID. The first part
// has no local row to update, the second part does.
TEST_F(GoogleAnswersByUid, TheFirstCandidateHoldingTheUidIsAnsweredThenTheFollowUpRuns) {
  seed();
  // Only the team calendar holds this invitation, and no local row for it exists yet.
  fake().control("POST", "/__fake/gcal/change",
                 {{"email", kEmail}, {"calendar", kTeamId},
                  {"event", {{"id", "inv9"}, {"status", "confirmed"}, {"recurrence", {"RRULE:FREQ=DAILY;COUNT=3"}},
                             {"attendees", guests(false)}, {"start", at("2027-02-01T09:00:00Z")},
                             {"end", at("2027-02-01T10:00:00Z")}}}});
  fake().clear_journal();
  auto done = by_uid("inv9", std::nullopt);
  ASSERT_TRUE(done) << done.error().message;
  auto sent = calendar_requests();
  // The listing of the primary calendar finds nothing and the team calendar's finds the
  // invitation, then the event is read and patched there.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(line(sent[0]), "GET " + std::string(kPrimary));
  EXPECT_NE(sent[0].query.find("iCalUID=inv9"), std::string::npos) << sent[0].query;
  EXPECT_NE(sent[0].query.find("maxResults=250"), std::string::npos) << sent[0].query;
  EXPECT_EQ(line(sent[1]), "GET " + std::string(kTeam)) << "the read-only calendar is no candidate";
  EXPECT_EQ(line(sent[3]), "PATCH " + std::string(kTeam) + "/inv9");
  EXPECT_EQ(followed, 1);
  EXPECT_EQ(notified, 0) << "no local row to write";
  EXPECT_EQ(kicked, 1) << "a recurring invitation answered whole starts the sync that brings it in";

  // Stored locally: the row takes the answer and the windows are told.
  kicked = 0;
  const std::string single = row_of("single1");
  // The same path for an event the store knows. It is no series, so the windows are told but no
  // sync is started.
  auto local = by_uid("single1", std::nullopt, PartstatValue::DECLINED);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE id = '" + single + "'"), "DECLINED");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(kicked, 0);
  // The counter was not reset, so this is the second run in this test.
  EXPECT_EQ(followed, 2);
}

// First an occurrence is answered under three time zones, then come the cases in which the answer
// has to fail and the follow-up must not run.
TEST_F(GoogleAnswersByUid, AnOccurrenceAmongTheInstancesAndTheFailuresThatKeepTheMail) {
  seed();
  // The UTC recurrence id of the mail meets the instance's original start whatever the machine's zone: found
  // among the instances first, then (once answered, an exception) in the listing itself.
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    // Changes the local zone for this round alone. Were the UTC time compared with a local one,
    // Seoul, nine hours ahead, would miss the instance.
    brimlet::testing::ZoneForScope local(zone);
    auto occurrence = by_uid("ser1", std::string("2027-01-13T09:00:00Z"),
                             std::string(zone) == "UTC" ? PartstatValue::ACCEPTED : PartstatValue::TENTATIVE);
    ASSERT_TRUE(occurrence) << occurrence.error().message;
    EXPECT_EQ(fake_event(kEmail, "ser1_20270113T090000Z").at("attendees")[2].value("responseStatus", ""),
              std::string(zone) == "UTC" ? "accepted" : "tentative");
  }
  // Three answers to the occurrence have left the answer for the series as it was.
  EXPECT_EQ(fake_event(kEmail, "ser1").at("attendees")[2].value("responseStatus", ""), "needsAction");
  EXPECT_EQ(kicked, 0);
  EXPECT_EQ(followed, 3);

  // These failures are told apart by their error: nothing found for the UID, no occurrence at that
  // time, and the user being the organiser.
  struct Case {
    const char* name;
    std::string uid;
    std::optional<std::string> recurrence_id;
    error::IpcError want;
  } cases[] = {
      {"unknown uid", "nowhere", std::nullopt, error::IpcError::not_found("error.calendar.event_not_found")},
      {"no such occurrence", "ser1", std::string("2027-01-14T09:00:00Z"),
       error::IpcError::not_found("error.calendar.event_not_found")},
      {"organiser", "own1", std::nullopt,
       error::IpcError::validation_with_detail("error.calendar.self_not_in_attendees", "organizer")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = by_uid(c.uid, c.recurrence_id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.want);
  }
  // A server error in the listing is reported as a failed send and not as a missing event,
  // although in both cases no event was found.
  fake().script(FakeMatch{.method = "GET", .path = kPrimary}, {FakeAnswer{.status = 500, .body = "boom"}});
  auto failed = by_uid("single1", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.calendar.rsvp_send_failed");
  EXPECT_EQ(followed, 3) << "no follow-up after a failed answer";

  // No candidate calendar at all: nothing asked of Google.
  brimlet::test::exec(pool, "UPDATE calendars SET calendar_type = 'todo' WHERE account_id = 'gacc'");
  fake().clear_journal();
  auto none = by_uid("single1", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), error::IpcError::not_found("error.calendar.event_not_found"));
  EXPECT_TRUE(calendar_requests().empty());
}

// Checks the choice of calendars by itself, without a server or a store.
TEST(GoogleAnswerCandidates, EventCalendarsThatMayBeWrittenInTheirOrder) {
  // The Google id is the local id with "g-" in front, so a mix-up of the two would show in the
  // result.
  auto calendar = [](const char* id, const char* type, const char* access, bool is_default) {
    models::Calendar c;
    c.id = id;
    c.url = std::string("g-") + id;
    c.calendar_type = type;
    c.access_level = access;
    c.is_default = is_default;
    return c;
  };
  const auto picked = invitation_candidates({calendar("main", "event", "read", true),
                                             calendar("team", "mixed", "writer", false),
                                             calendar("ro", "event", "readonly", false),
                                             calendar("ro2", "event", "read-only", false),
                                             calendar("tasks", "todo", "owner", false),
                                             calendar("sub", "subscription", "owner", false)});
  std::string ids;
  // Joined into one text, so that the order, the number of calendars and both ids are checked by
  // one comparison.
  for (const auto& [local, google] : picked) ids += local + "=" + google + " ";
  EXPECT_EQ(ids, "main=g-main team=g-team sub=g-sub ");
}

}  // namespace
}  // namespace brimlet::calendar::google_rsvp

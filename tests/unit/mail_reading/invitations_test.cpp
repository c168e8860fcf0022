// Invitation cards and answers against a scripted calendar side: the classification of the mail's calendar file,
// the times and the account's own attendance on the card, and the answer that reaches the calendar before the mail
// moves to Trash (and never moves it when the calendar refused).
#include <gtest/gtest.h>

#include <map>

#include "calendar/tz/zone.h"
#include "commands/calendar_side.h"
#include "commands/mail/invitations.h"
#include "unit/mail_organise/organise_fixture.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::mail::reading::FollowUp;
using brimlet::mail::reading::GoogleInviteAnswer;
using brimlet::mail::reading::ParsedAttendee;
using brimlet::mail::reading::ParsedEvent;
using error::IpcError;

// Runs get_mail_invitation and respond_to_mail_invitation on stored mails while a scripted object
// plays the calendar. The code under test finds the mail's calendar part, has it parsed, turns
// local times into UTC and looks up the stored event; an answer then goes out by the CalDAV or the
// Google route before the mail is moved. The script supplies the result of each of these steps and
// logs lookups and answers in calls, so a test can check both the route taken and its arguments.
// InvitationTest writes the mails, and card() and respond() wait for the two commands to finish.
class ScriptedCalendar final : public brimlet::mail::reading::CalendarSide {
 public:
  // Empty stands for a file that was read but gave no event; this script does not produce a parser
  // error.
  std::optional<ParsedEvent> event;
  std::map<std::pair<std::string, std::string>, std::string> zones;  // (local, tzid) -> UTC
  // Three states matter: an id means the event is stored, an empty optional that it is not, and an
  // error that the lookup itself failed.
  std::expected<std::optional<std::string>, std::string> master = std::optional<std::string>();
  std::expected<void, IpcError> caldav_answer{};
  // Starts as an error, so a test that reaches the Google route without scripting it fails instead
  // of passing by accident.
  std::expected<void, IpcError> google_answer = std::unexpected(IpcError::internal("unscripted"));
  std::vector<std::string> calls;
  std::optional<GoogleInviteAnswer> google_request;
  // Keeps the text as it reached the parser, which is how a test sees what was done to the stored
  // bytes beforehand.
  std::string parsed_text;

  std::expected<std::optional<ParsedEvent>, std::string> parse_vevent(std::string_view text) override {
    parsed_text = text;
    return event;
  }
  std::expected<std::optional<std::string>, std::string> zone_to_utc(std::string_view local,
                                                                    std::string_view tzid) override {
    auto it = zones.find({std::string(local), std::string(tzid)});
    // An unknown pair is reported as a zone that does not resolve, not as an error.
    if (it == zones.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
      db::pool::PoolHandle, std::string account, std::string uid) override {
    calls.push_back("master " + account + " " + uid);
    co_return master;
  }
  asio::awaitable<std::expected<void, IpcError>> respond_partstat_all(db::pool::PoolHandle,
                                                                      std::optional<platform::AppHandle>,
                                                                      std::string account, std::string event_id,
                                                                      std::string partstat,
                                                                      std::optional<std::string> comment) override {
    // The first word tells the route: "all" for an event found in the store, "remote" for one
    // addressed by its UID. A missing comment is logged as "-".
    calls.push_back("all " + account + " " + event_id + " " + partstat + " " + comment.value_or("-"));
    co_return caldav_answer;
  }
  asio::awaitable<std::expected<void, IpcError>> respond_partstat_by_uid_remote(
      db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string account, std::string uid,
      std::string partstat, std::optional<std::string> comment) override {
    calls.push_back("remote " + account + " " + uid + " " + partstat + " " + comment.value_or("-"));
    // Both CalDAV routes share one scripted answer; which of them was used is seen in calls.
    co_return caldav_answer;
  }
  // The Google side answers as scripted; the caller's follow-up runs only after an accepted answer.
  asio::awaitable<std::expected<void, IpcError>> respond_by_ical_uid(db::pool::PoolHandle,
                                                                  std::optional<platform::AppHandle>,
                                                                  GoogleInviteAnswer answer,
                                                                  FollowUp follow_up) override {
    // Kept before the answer is decided, so the request can be read after a refusal too, whereas
    // calls gets its entry only once the answer is accepted.
    google_request = answer;
    if (!google_answer) co_return google_answer;
    calls.push_back("google " + answer.account_id + " " + answer.uid + " " + answer.partstat);
    // The result of the follow-up becomes the result of the whole answer, so an error in it
    // reaches the caller.
    auto followed = co_await follow_up();
    co_return followed;
  }
};

ParsedEvent meeting() {
  ParsedEvent e;
  e.uid = "uid-1";
  e.summary = "Planning";
  // Start and end are local times without an offset; they mean a moment only together with
  // start_tzid.
  e.dt_start = "2024-03-10T09:00:00";
  e.dt_end = "2024-03-10T10:00:00";
  e.start_tzid = "Europe/Berlin";
  e.location = "Room 4";
  e.organizer_email = "boss@example.org";
  e.organizer_cn = "Boss";
  e.sequence = 2;
  // The second entry is the account's own address in other letter case, so finding the account's
  // attendance requires a comparison that ignores case. The first is the sender that invitation()
  // writes into the mail.
  e.attendees = {{"someone@example.org", "ACCEPTED"}, {"A@Example.ORG", "NEEDS-ACTION"}};
  return e;
}

const std::string kRequest = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:uid-1\r\nEND:VEVENT\r\n"
                             "END:VCALENDAR\r\n";

class InvitationTest : public test::OrganiseTest {
 protected:
  void SetUp() override {
    OrganiseTest::SetUp();
    side->event = meeting();
    // Only these two moments are known at first. Any other local time or zone comes back
    // unresolved unless a test adds it.
    side->zones[{"2024-03-10T09:00:00", "Europe/Berlin"}] = "2024-03-10T08:00:00Z";
    side->zones[{"2024-03-10T10:00:00", "Europe/Berlin"}] = "2024-03-10T09:00:00Z";
    app.listen("db:calendar_changed", [this](const nlohmann::json&) { ++calendar_events; });
  }
  // Stores a complete invitation mail: message, sender, place in a folder and a calendar file as
  // part 2. The sender matters for replies, where the answer is read from the attendee with that
  // address.
  void invitation(const std::string& id, const std::string& account, const std::string& folder,
                  const std::string& ics = kRequest, const std::string& method = "") {
    message(id, account);
    test::exec(pool, "UPDATE messages SET from_addr = '[{\"email\":\"someone@example.org\",\"name\":\"S\"}]' WHERE "
                     "id = '" + id + "'");
    add_bridge(id, folder, std::to_string(++uid));
    attach(id, "2", ics, method);
  }
  // Binds its values instead of pasting them, since a calendar file may hold quotes and bytes that
  // are not valid text. An empty method is stored as NULL, which leaves the METHOD line of the
  // file to decide. The row id is made of message and part, so a second attachment needs another
  // part number.
  void attach(const std::string& id, const std::string& part, const std::string& ics, const std::string& method = "",
              const std::string& mime = "text/calendar") {
    auto conn = test::run(pool->acquire());
    auto done = db::execute(conn->get(),
                            "INSERT INTO attachments (id, message_id, mime_type, part_id, method, content, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, 'c')",
                            id + "-" + part, id, mime, part,
                            method.empty() ? std::optional<std::string>() : std::optional<std::string>(method),
                            db::Blob{ics});
    // A fatal assertion leaves only this helper; the calling test goes on and is marked as failed.
    ASSERT_TRUE(done) << done.error().text();
  }
  // The result has two layers: an error means the card could not be made, an empty optional that
  // the mail has none to show. Tests therefore check the outer value before the inner one.
  std::expected<std::optional<MailInvitation>, IpcError> card(const std::string& id) {
    return test::run(get_mail_invitation(pool, id, side));
  }
  std::expected<void, IpcError> respond(const std::string& account, const std::string& id,
                                        const std::string& partstat = "ACCEPTED",
                                        std::optional<std::string> comment = "see you") {
    return test::run(respond_to_mail_invitation(InvitationContext{ctx, side}, {account, id, partstat, comment}));
  }

  std::shared_ptr<ScriptedCalendar> side = std::make_shared<ScriptedCalendar>();
  int uid = 0;
  int calendar_events = 0;
};

TEST_F(InvitationTest, TheCardShowsTheEventInUtcAndTheAccountsOwnAnswer) {
  invitation("m1", "acc", "inbox");
  side->master = std::optional<std::string>("ev-9");
  auto got = card("m1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  nlohmann::ordered_json json;
  to_json(json, **got);
  // Compared as text, so the order of the fields and the explicit null for recurrence are part of
  // what is checked. 09:00 in Berlin is 08:00 UTC on that day, which gives 1710057600000.
  EXPECT_EQ(json.dump(),
            R"({"uid":"uid-1","method":"REQUEST","invite_type":0,"title":"Planning","dt_start":1710057600000,)"
            R"("dt_end":1710061200000,"all_day":false,"timezone":"Europe/Berlin","location":"Room 4",)"
            R"("organizer_email":"boss@example.org","organizer_cn":"Boss","recurrence":null,"sequence":2,)"
            R"("enable_response":true,"my_partstat":"NEEDS-ACTION","event_id":"ev-9"})");
  // One lookup and nothing else: showing a card sends no answer.
  EXPECT_EQ(side->calls, std::vector<std::string>{"master acc uid-1"});
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(InvitationTest, ClassificationFromTheStoredOrWrittenMethod) {
  struct Case {
    const char* name;
    std::string ics;
    std::string stored_method;
    std::vector<ParsedAttendee> attendees;
    // Among the cases, 0 is a request, 1 a cancellation, 3 a tentative reply and 4 a declined one.
    int want;  // -1: no card
  } cases[] = {
      {"lower-case METHOD line", "BEGIN:VCALENDAR\nmethod:request\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR", "", {}, 0},
      {"METHOD after the first component", "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nMETHOD:REQUEST\nEND:VTIMEZONE\n", "", {},
       -1},
      {"stored method wins", "BEGIN:VCALENDAR\nMETHOD:REQUEST\n", "CANCEL", {}, 1},
      {"stored method is exact", "BEGIN:VCALENDAR\n", "request", {}, -1},
      {"reply judged by the sender", "BEGIN:VCALENDAR\nMETHOD:REPLY\n", "",
       {{"first@example.org", "ACCEPTED"}, {"SOMEONE@example.org", "declined"}}, 4},
      {"reply of a stranger: first attendee", "BEGIN:VCALENDAR\nMETHOD:REPLY\n", "",
       {{"first@example.org", "tentative"}, {"x@example.org", "DECLINED"}}, 3},
      {"reply still open", "BEGIN:VCALENDAR\nMETHOD:COUNTER\n", "", {{"someone@example.org", "NEEDS-ACTION"}}, -1},
      {"reply without attendees", "BEGIN:VCALENDAR\nMETHOD:REPLY\n", "", {}, -1},
      {"publish", "BEGIN:VCALENDAR\nMETHOD:PUBLISH\n", "", {}, -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a mail of its own, c1, c2 and so on, because the rows of earlier cases stay
    // in the store.
    const std::string id = "c" + std::to_string(++n);
    invitation(id, "acc", "inbox", c.ics, c.stored_method);
    // Only the attendees change; the rest of the parsed event comes from meeting(), whatever the
    // file of the case says.
    side->event->attendees = c.attendees;
    auto got = card(id);
    ASSERT_TRUE(got) << got.error();
    if (c.want < 0) {
      EXPECT_FALSE(*got);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->invite_type, c.want);
    }
  }
}

TEST_F(InvitationTest, CancellationListingTheAccountAndAnAliasInvitation) {
  invitation("cancel", "acc", "inbox", "BEGIN:VCALENDAR\nMETHOD:CANCEL\n");
  auto cancelled = card("cancel");
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->invite_type, 1);
  EXPECT_TRUE((*cancelled)->enable_response) << "the flag tells attendance, whatever the method";

  // Invited under an address that is not the account's own: the card still appears, but without
  // the flag and without a partstat.
  side->event->attendees = {{"alias@example.org", "NEEDS-ACTION"}};
  auto alias = card("cancel");
  ASSERT_TRUE(alias && *alias);
  EXPECT_FALSE((*alias)->enable_response);
  EXPECT_EQ((*alias)->my_partstat, std::nullopt);
}

TEST_F(InvitationTest, TimesAllDayFloatingAndUnreadable) {
  invitation("m1", "acc", "inbox");
  struct Case {
    const char* name;
    std::string start;
    std::optional<std::string> end, tzid;
    bool all_day;
    // Expected values in milliseconds since 1970, UTC. Midnight of 10 March 2024 is 1710028800000,
    // and nine hours add 32400000, giving 1710061200000 for 09:00.
    std::optional<std::int64_t> start_ms, end_ms;  // none: no card
  } cases[] = {
      {"all day", "2024-03-10", std::nullopt, std::nullopt, true, 1710028800000, 1710028800000},
      {"floating time read as UTC", "2024-03-10T09:00:00", "2024-03-10T09:30:00", std::nullopt, false, 1710061200000,
       1710063000000},
      {"already UTC", "2024-03-10T09:00:00Z", std::nullopt, "Europe/Berlin", false, 1710061200000, 1710061200000},
      {"zone that does not resolve", "2024-03-10T09:00:00", std::nullopt, "Mars/Olympus", false, 1710061200000,
       1710061200000},
      {"unreadable end keeps the start", "2024-03-10T09:00:00Z", "soon", std::nullopt, false, 1710061200000,
       1710061200000},
      {"unreadable start", "20240310T090000", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"impossible date", "2024-02-30", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
  };
  // The stored mail stays the same throughout; what changes is the event the scripted parser
  // returns for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    side->event->dt_start = c.start;
    side->event->dt_end = c.end;
    side->event->start_tzid = c.tzid;
    side->event->all_day = c.all_day;
    auto got = card("m1");
    ASSERT_TRUE(got) << got.error();
    if (!c.start_ms) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->dt_start, *c.start_ms);
    EXPECT_EQ((*got)->dt_end, *c.end_ms);
  }
}

// The calendar side the program installs reads the invitation file itself; the card does not depend on the zone
// of the computer.
TEST_F(InvitationTest, TheProgramsOwnReaderGivesTheCardOfARealInvitation) {
  // Several details of the format are packed into this file. The folded LOCATION loses the line
  // break and one space, so the second space remains and gives "Room 7". The escaped comma in
  // SUMMARY becomes a plain one, and the semicolon inside the quoted CN must not end that
  // parameter.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nPRODID:-//Example//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\n"
      "TZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\n"
      "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:seoul-1\r\nSEQUENCE:3\r\n"
      "SUMMARY:\xEC\xA3\xBC\xEA\xB0\x84 \xED\x9A\x8C\xEC\x9D\x98\\, 3\xEC\xB8\xB5\r\n"
      "DTSTART;TZID=Asia/Seoul:20240305T093000\r\nDTEND;TZID=Asia/Seoul:20240305T103000\r\n"
      "LOCATION:Room\r\n  7\r\nORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
      "ATTENDEE;PARTSTAT=TENTATIVE;CN=\"A; Person\":mailto:a@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  invitation("m1", "acc", "inbox", ics);
  auto real = commands::calendar_store_side();
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    // The local zone is state of the whole process and not of the fixture.
    calendar::tz::set_local_zone(calendar::tz::find(zone));
    auto got = test::run(get_mail_invitation(pool, "m1", real));
    // Reset before the first assertion: a failed ASSERT returns from the test at once and would
    // leave the zone set for the tests after it.
    calendar::tz::set_local_zone(std::nullopt);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    // 09:30 in Seoul is 00:30 UTC, so all three local zones must give this same number.
    EXPECT_EQ((*got)->dt_start, 1709598600000);
    EXPECT_EQ((*got)->dt_end, 1709602200000);
    EXPECT_EQ((*got)->uid, "seoul-1");
    EXPECT_EQ((*got)->title, "\xEC\xA3\xBC\xEA\xB0\x84 \xED\x9A\x8C\xEC\x9D\x98, 3\xEC\xB8\xB5");
    EXPECT_EQ((*got)->location, "Room 7");
    EXPECT_EQ((*got)->timezone, "Asia/Seoul");
    EXPECT_EQ((*got)->organizer_cn, "Boss");
    EXPECT_EQ((*got)->sequence, 3);
    EXPECT_TRUE((*got)->enable_response);
    EXPECT_EQ((*got)->my_partstat, "TENTATIVE");
  }
}

TEST_F(InvitationTest, WhichAttachmentAndWhatFails) {
  // Part 9 comes before part 10; a part whose bytes were never stored does not count.
  message("two", "acc");
  // Part 10 is stored first and would also come first in text order, so a request on the card
  // proves that part numbers are compared as numbers.
  attach("two", "10", "BEGIN:VCALENDAR\nMETHOD:CANCEL\n");
  // Also shows that application/ics is accepted beside text/calendar. The stray byte 0xff has to
  // be replaced before the text reaches the parser.
  attach("two", "9", "BEGIN:VCALENDAR\nMETHOD:REQUEST\n\xff\n", "", "application/ics");
  test::exec(pool, "INSERT INTO attachments (id, message_id, mime_type, part_id, created_at) VALUES "
                   "('two-1', 'two', 'text/calendar', '1', 'c')");
  auto got = card("two");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->invite_type, 0);
  EXPECT_NE(side->parsed_text.find("\xEF\xBF\xBD"), std::string::npos) << "invalid bytes are replaced";

  message("bare", "acc");
  auto bare = card("bare");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(*bare) << "no calendar part stored: no card, no error";

  // A failed lookup is the store's failure: the event may well be stored.
  side->master = std::unexpected(std::string("database is locked"));
  EXPECT_EQ(card("two").error(), IpcError::database_with_detail("error.database.query_failed", "database is locked"));

  // Without a calendar side installed the card fails naming it rather than pretending there is no invitation.
  auto missing = test::run(get_mail_invitation(pool, "two", brimlet::mail::reading::installed_calendar_side()));
  EXPECT_EQ(missing.error(),
            IpcError::internal_with_detail("error.mail.invite_parse_failed", "calendar file reader not available"));
}

TEST_F(InvitationTest, CalDavAnswerThenTheMailGoesToTrash) {
  invitation("local", "acc", "inbox");
  // With an id from the lookup, the answer goes to the stored event and not to the UID.
  side->master = std::optional<std::string>("ev-1");
  ASSERT_TRUE(respond("acc", "local"));
  // The lookup is logged first, so the answer is the last entry.
  EXPECT_EQ(side->calls.back(), "all acc ev-1 ACCEPTED see you");
  EXPECT_EQ(folders_of("local"), "trash");
  EXPECT_EQ(kicks.size(), 1u);

  invitation("remote", "acc", "inbox");
  // An empty lookup is no failure: the answer is sent by UID to the remote side.
  side->master = std::optional<std::string>();
  ASSERT_TRUE(respond("acc", "remote", "TENTATIVE", std::nullopt));
  EXPECT_EQ(side->calls.back(), "remote acc uid-1 TENTATIVE -");
  EXPECT_EQ(folders_of("remote"), "trash");

  // Already in Trash: answered again, left where it is.
  const auto before = kicks.size();
  ASSERT_TRUE(respond("acc", "remote", "DECLINED"));
  EXPECT_EQ(folders_of("remote"), "trash");
  EXPECT_EQ(kicks.size(), before);
}

TEST_F(InvitationTest, ARefusedAnswerKeepsTheMail) {
  invitation("m1", "acc", "inbox");
  // The lookup is still empty by default, so this refusal comes from the route by UID.
  side->caldav_answer = std::unexpected(IpcError::invite_event_not_found("no resource"));
  auto refused = respond("acc", "m1");
  EXPECT_EQ(refused.error(), IpcError::invite_event_not_found("no resource"));
  // Each fault is added on top of the previous ones, so the error returned shows the order of the
  // steps. The refusal is still scripted here, yet the lookup's error comes back: the lookup runs
  // before the answer. Below, the missing event hides both, so parsing comes earlier still.
  side->master = std::unexpected(std::string("disk I/O error"));
  EXPECT_EQ(respond("acc", "m1").error(), IpcError::database_with_detail("error.database.query_failed", "disk I/O error"));
  side->event.reset();
  EXPECT_EQ(respond("acc", "m1").error(), IpcError::internal("error.mail.invite_parse_failed"));
  // A mail without a calendar part is an error when answering, whereas asking for its card gives
  // an empty result.
  message("plain", "acc");
  EXPECT_EQ(respond("acc", "plain").error(), IpcError::not_found("error.mail.invite_ics_missing"));
  EXPECT_EQ(folders_of("m1"), "inbox");
  EXPECT_TRUE(kicks.empty());
}

TEST_F(InvitationTest, GoogleAnswerByUidThenTheMailGoesToTrash) {
  add_folder("gtrash2", "gacc", "[Gmail]/Bin");  // a folder without role, to be sure the role decides
  invitation("g1", "gacc", "ginbox");
  // The occurrence is given in local time and has to be turned into UTC with the zone of the
  // event's start, hence the extra entry in the zone table.
  side->event->recurrence_id = "2024-03-17T09:00:00";
  side->zones[{"2024-03-17T09:00:00", "Europe/Berlin"}] = "2024-03-17T08:00:00Z";
  // Replaces the initial error with success, so the scripted side goes on to run the follow-up.
  side->google_answer = {};

  ASSERT_TRUE(respond("gacc", "g1", "DECLINED"));
  ASSERT_TRUE(side->google_request);
  EXPECT_EQ(side->google_request->uid, "uid-1");
  EXPECT_EQ(side->google_request->recurrence_id, std::optional<std::string>("2024-03-17T08:00:00Z"));
  EXPECT_EQ(side->google_request->partstat, "DECLINED");
  // The whole list is compared, so a lookup of the stored event would show up here as well.
  EXPECT_EQ(side->calls, std::vector<std::string>{"google gacc uid-1 DECLINED"}) << "no CalDAV step for Gmail";
  EXPECT_NE(folders_of("g1"), "ginbox");

  // A whole series: no occurrence key; a UTC RECURRENCE-ID is used unchanged.
  invitation("g2", "gacc", "ginbox");
  // From here on each answer uses a new mail, as the one before has already left the inbox.
  side->event->recurrence_id.reset();
  ASSERT_TRUE(respond("gacc", "g2"));
  EXPECT_EQ(side->google_request->recurrence_id, std::nullopt);
  // The zone table has no entry for this text, so an attempt to convert it would come back
  // unresolved.
  side->event->recurrence_id = "2024-03-17T08:00:00Z";
  invitation("g3", "gacc", "ginbox");
  ASSERT_TRUE(respond("gacc", "g3"));
  EXPECT_EQ(side->google_request->recurrence_id, std::optional<std::string>("2024-03-17T08:00:00Z"));
  EXPECT_NE(folders_of("g3"), "ginbox");
}

TEST_F(InvitationTest, GoogleRefusalsAndFailuresKeepTheMail) {
  invitation("g1", "gacc", "ginbox");
  // One mail serves all three refusals, which works because each of them leaves it where it is.
  for (const auto& want : {IpcError::validation_with_detail("error.calendar.self_not_in_attendees", "g@example.org"),
                           IpcError::not_found("error.calendar.event_not_found"),
                           IpcError::network_with_detail("error.calendar.rsvp_send_failed", "gmail.http: 403")}) {
    side->google_answer = std::unexpected(want);
    EXPECT_EQ(respond("gacc", "g1").error(), want);
  }
  EXPECT_EQ(folders_of("g1"), "ginbox");
  // The scripted Google side logs accepted answers only, so an empty list means that neither an
  // acceptance nor a CalDAV step took place.
  EXPECT_TRUE(side->calls.empty());
  EXPECT_TRUE(kicks.empty());
  EXPECT_EQ(calendar_events, 0);
}

TEST(InvitationRequest, PartstatIsExact) {
  // Turns the exception thrown while reading the request into an empty optional, so a rejected
  // request can be checked like a value.
  auto read = [](const char* text) {
    try {
      return std::optional(nlohmann::json::parse(text).get<RespondToMailInvitationRequest>());
    } catch (const nlohmann::json::exception&) {
      return std::optional<RespondToMailInvitationRequest>();
    }
  };
  // An unknown field is ignored and a missing comment is allowed.
  auto ok = read(R"({"account_id":"a","message_id":"m","partstat":"TENTATIVE","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->comment, std::nullopt);
  EXPECT_FALSE(read(R"({"account_id":"a","message_id":"m","partstat":"accepted"})"));
  // NEEDS-ACTION is a valid attendance state in a calendar file, but it is no answer a user can
  // send.
  EXPECT_FALSE(read(R"({"account_id":"a","message_id":"m","partstat":"NEEDS-ACTION"})"));
  // Without message_id the request is turned down, so unlike the comment this field is required.
  EXPECT_FALSE(read(R"({"account_id":"a","partstat":"ACCEPTED"})"));
}

}  // namespace
}  // namespace brimlet::commands::mail

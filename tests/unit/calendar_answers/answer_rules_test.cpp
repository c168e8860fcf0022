// The pure rules of attendee answers and calendar sharing, as tables: the own entry in an attendee list, the end
// an occurrence takes from its master, the answer put onto a server's newer copy, the sharee address, the invitee
// list reader (namespaces, camel case, entities, CDATA, the owner), the notification kinds and their hrefs, and
// the exact bytes and key orders the server and the web UI see.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "caldav/ical/event_reader.h"
#include "caldav/invitations.h"
#include "caldav/share_invitees.h"
#include "caldav/share_notifications.h"
#include "calendar/invitations/invitee_list.h"
#include "calendar/invitations/notification_fetch.h"
#include "calendar/invitations/share_send.h"
#include "commands/calendar/answer_by_uid.h"
#include "commands/calendar/partstat_edit.h"
#include "commands/calendar/reply_put.h"
#include "commands/calendar/request_frame.h"

namespace brimlet::commands::calendar {
namespace {

using caldav::ical::PartstatValue;
namespace models = brimlet::calendar::models;

// Starting state the later checks lean on: OPAQUE and NEEDS-ACTION are both values that a
// TENTATIVE answer replaces, so an untouched event can be told from an answered one.
models::Event meeting(std::vector<std::string> addresses) {
  models::Event e;
  e.transp = "OPAQUE";
  for (auto& a : addresses) e.attendees.push_back(models::EventAttendee{a, std::nullopt, std::nullopt, "NEEDS-ACTION"});
  return e;
}

TEST(OwnAttendee, MatchesUnicodeLowerCaseWithoutTrimmingOrPrefixRemoval) {
  struct Case {
    std::vector<std::string> attendees;
    std::string own;
    int changed;  // index of the entry that takes the answer, -1 for a refusal
  };
  const std::vector<Case> cases = {
      {{"bob@x.test", "Alice@X.test"}, "alice@x.test", 1},
      {{"ÉVA@x.test"}, "éva@x.test", 0},
      {{"mailto:alice@x.test"}, "alice@x.test", -1},
      {{" alice@x.test"}, "alice@x.test", -1},
      {{"alice@x.test", "ALICE@x.test"}, "alice@x.test", 0},
      {{}, "alice@x.test", -1},
  };
  for (const auto& c : cases) {
    auto e = meeting(c.attendees);
    auto done = apply_partstat_to_event(e, c.own, PartstatValue::TENTATIVE);
    // A refusal has to come before any write to the event; the error carries the own address as it
    // was passed in.
    if (c.changed < 0) {
      ASSERT_FALSE(done) << c.own;
      EXPECT_EQ(done.error(), "error.calendar.self_not_in_attendees: " + c.own);
      EXPECT_EQ(e.transp, "OPAQUE") << "nothing changes on a refusal";
      continue;
    }
    ASSERT_TRUE(done) << c.own;
    // The whole list is walked, not just the expected entry, so an answer that spilled over to
    // another attendee or to the second duplicate fails here. The cast is sound because the
    // negative index has already left through the refusal branch.
    for (std::size_t i = 0; i < e.attendees.size(); ++i)
      EXPECT_EQ(e.attendees[i].partstat, static_cast<int>(i) == c.changed ? "TENTATIVE" : "NEEDS-ACTION");
  }
}

// One event goes through all three answers in turn. ACCEPTED stands between the two TRANSPARENT
// answers on purpose: it passes only if the answer sets OPAQUE back, not if it merely leaves the
// earlier value alone.
TEST(OwnAttendee, TranspFollowsEachAnswer) {
  auto e = meeting({"a@x.test"});
  for (auto [answer, partstat, transp] : {std::tuple{PartstatValue::TENTATIVE, "TENTATIVE", "TRANSPARENT"},
                                          std::tuple{PartstatValue::ACCEPTED, "ACCEPTED", "OPAQUE"},
                                          std::tuple{PartstatValue::DECLINED, "DECLINED", "TRANSPARENT"}}) {
    ASSERT_TRUE(apply_partstat_to_event(e, "a@x.test", answer));
    EXPECT_EQ(e.attendees[0].partstat, partstat);
    EXPECT_EQ(e.transp, transp);
  }
  // The same matching rule on attendees read from iCalendar text. Here the own address is the
  // upper-case side, so folding only the stored entry would not be enough.
  std::vector<caldav::ical::ParsedAttendee> parsed{{"a@x.test"}};
  ASSERT_TRUE(update_self_partstat(parsed, "A@X.TEST", PartstatValue::DECLINED));
  EXPECT_EQ(parsed[0].partstat, "DECLINED");
}

// The end is the occurrence start plus the master's end minus its start. In the second row 10:00
// to 11:30 gives 90 minutes, so 14:00 becomes 15:30, and the compact occurrence text comes back in
// the dashed form. The third row adds two hours to 23:30 on 31 December and must roll over day,
// month and year.
TEST(OccurrenceEnd, MasterDurationAddedWithinTheYearRange) {
  struct Case {
    std::string start, end, occurrence;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00", "2024-03-01T11:00:00", "2024-03-05T14:00:00", "2024-03-05T15:00:00"},
      {"2024-03-01T10:00:00Z", "2024-03-01T11:30:00Z", "20240305T140000Z", "2024-03-05T15:30:00Z"},
      {"2024-03-01T23:00:00", "2024-03-02T01:00:00", "2024-12-31T23:30:00", "2025-01-01T01:30:00"},
      {"2024-03-01", "2024-03-02", "2024-03-05", std::nullopt},           // all-day: no date-time
      {"2024-03-01T10:00:00", "2024-03-01T11:00:00", "garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recompute_exception_dtend(c.start, c.end, c.occurrence), c.expected) << c.start << " " << c.occurrence;
    // Both functions have to agree on every row. This one is told through its last argument
    // whether to write a UTC end, taken here from the Z on the master's end; the other works it
    // out from the texts alone.
    EXPECT_EQ(start_plus_master_duration(c.start, c.end, c.occurrence, c.end.ends_with('Z')), c.expected) << c.start;
  }
  // The reply write's end repair refuses a sum past the year 9999 instead of writing a text no reader takes.
  EXPECT_FALSE(start_plus_master_duration("0001-01-01T00:00:00", "9999-01-01T00:00:00", "9999-06-01T00:00:00", false));
  // The same limit at the lower side: the end lies before the start, so the duration is negative
  // and the sum would fall before year 1.
  EXPECT_FALSE(start_plus_master_duration("9999-01-01T00:00:00", "0001-01-01T00:00:00", "0001-06-01T00:00:00", false));
}

// A weekly series of five from Monday 4 March, with the 11 March occurrence moved from 10:00 to
// 12:00. Alice has a different answer in the master than in the override, so a write to the wrong
// component shows up. 18 March belongs to the series but has no component of its own, which the
// missing-occurrence test needs.
constexpr const char* kServerCopy =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=5\r\nSUMMARY:Moved by the organiser\r\nORGANIZER;CN=Bob:mailto:bob@x.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:alice@x.test\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@x.test\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240311T100000Z\r\nDTSTART:20240311T120000Z\r\n"
    "DTEND:20240311T130000Z\r\nSUMMARY:Later that week\r\nORGANIZER;CN=Bob:mailto:bob@x.test\r\n"
    "ATTENDEE;PARTSTAT=DECLINED:mailto:alice@x.test\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@x.test\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Reads the answers back through the parser, so the checks do not hang on line folding or property
// order. Each hit is written as "recurrence id=answer" in component order, with "master" where
// there is no recurrence id and "-" where there is no PARTSTAT. The address is compared exactly
// and without "mailto:".
std::vector<std::string> partstats_of(const std::string& text, const std::string& who) {
  std::vector<std::string> out;
  for (const auto& e : caldav::ical::parse_calendar_resource(text))
    for (const auto& a : e.attendees)
      if (a.email == who) out.push_back(e.recurrence_id.value_or("master") + "=" + a.partstat.value_or("-"));
  return out;
}

// An answer without a recurrence id is for the series. It reaches the master only: Alice's
// DECLINED for 11 March is a separate decision and must survive, as must Carol's entries and the
// organiser's new summary.
TEST(ServerCopyAnswer, SeriesAnswerChangesOnlyTheMastersOwnEntryAndKeepsTheNewerCopy) {
  auto body = answer_server_copy(kServerCopy, "alice@x.test", ReplyAnswer{PartstatValue::ACCEPTED, std::nullopt},
                                 std::nullopt, std::nullopt, std::nullopt);
  // The assertion must come before the body is dereferenced; the streamed error is evaluated only
  // when the assertion fails.
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(body->find("SUMMARY:Moved by the organiser"), std::string::npos);
  // CalDAV does not allow a METHOD property in a stored calendar object, so the body for the
  // server has to go without it.
  EXPECT_EQ(body->find("METHOD"), std::string::npos);
  EXPECT_EQ(partstats_of(*body, "alice@x.test"),
            (std::vector<std::string>{"master=ACCEPTED", "2024-03-11T10:00:00Z=DECLINED"}));
  EXPECT_EQ(partstats_of(*body, "carol@x.test"),
            (std::vector<std::string>{"master=ACCEPTED", "2024-03-11T10:00:00Z=ACCEPTED"}));
}

// The answer for 18 March gets a third component built from the master: same one-hour length, so
// 10:00 to 11:00, its own recurrence id, and no RRULE, since a single occurrence that repeated
// would be a second series. The master keeps NEEDS-ACTION because the answer is not for the
// series.
TEST(ServerCopyAnswer, OccurrenceMissingOnTheServerIsMadeFromItsMaster) {
  auto body = answer_server_copy(kServerCopy, "alice@x.test",
                                 ReplyAnswer{PartstatValue::TENTATIVE, std::string("2024-03-18T10:00:00Z")},
                                 std::string("  see you  "), std::nullopt, std::nullopt);
  ASSERT_TRUE(body) << body.error();
  auto events = caldav::ical::parse_calendar_resource(*body);
  // Guards the indexing below; the new component is expected after the two that were already
  // there.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].recurrence_id, "2024-03-18T10:00:00Z");
  EXPECT_EQ(events[2].dtend, "2024-03-18T11:00:00Z");
  EXPECT_FALSE(events[2].rrule);
  EXPECT_EQ(partstats_of(*body, "alice@x.test"),
            (std::vector<std::string>{"master=NEEDS-ACTION", "2024-03-11T10:00:00Z=DECLINED",
                                      "2024-03-18T10:00:00Z=TENTATIVE"}));
  // The leading spaces of the comment are gone. The search stops at the last word, so it says
  // nothing about what follows it.
  EXPECT_NE(body->find("COMMENT:see you"), std::string::npos);
}

// Two separate refusals: a calendar with no VEVENT has nothing to answer, and an address in no
// attendee list gives the same error key as the answer on a local event, so callers can treat both
// alike.
TEST(ServerCopyAnswer, RefusedWhenTheCopyHasNoMasterOrTheUserLeftIt) {
  EXPECT_FALSE(answer_server_copy("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "alice@x.test", {}, {}, {}, {}));
  auto gone = answer_server_copy(kServerCopy, "dave@x.test", {}, {}, {}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "error.calendar.self_not_in_attendees: dave@x.test");
}

TEST(UidSearch, QueryBodyEscapesOnlyMarkup) {
  // Pins the length of the fixed template, so any stray change to its whitespace or namespaces is
  // noticed.
  EXPECT_EQ(uid_query_body("").size(), 456u);
  const auto body = uid_query_body("a&b<c>\"d'");
  // Inside element text only the ampersand and the angle brackets need escaping; quotes stay as
  // they are. A CalDAV text-match finds substrings, and this collation ignores case, so the server
  // may return more than the asked event and choose_uid_resource has to sort the results out.
  EXPECT_NE(body.find("<c:text-match collation=\"i;unicode-casemap\">a&amp;b&lt;c&gt;\"d'</c:text-match>"),
            std::string::npos);
  EXPECT_FALSE(body.ends_with("\n"));
}

// Without a UID the data stays unset, which stands for a result that came back without its
// calendar text.
caldav::client::DavResource resource(std::string href, std::optional<std::string> uid) {
  caldav::client::DavResource r;
  r.href = std::move(href);
  if (uid)
    r.data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + *uid +
             "\r\nDTSTART:20240304T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return r;
}

// The whole UID has to match, but case does not count: "INV-1" answers for "inv-1", while
// "prefix-inv-1-suffix" does not. Among matches a calendar the user syncs comes first, then a
// stored one that is not synced, then the rest.
TEST(UidSearch, OnlyTheExactMasterUidIsAnsweredLocalCalendarsFirst) {
  // The flag says whether the user syncs the calendar. The unsynced one is listed first, and is
  // also found first in the third case, so neither order can explain why the work copy wins there.
  const std::vector<LocalCalendarUrl> local = {{"https://dav.x.test/calendars/alice/shared/", false},
                                               {"https://dav.x.test/calendars/alice/work/", true}};
  struct Case {
    const char* what;
    std::vector<caldav::client::DavResource> found;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"a longer UID that only contains the asked one is not the event",
       {resource("/calendars/bob/x/1.ics", "prefix-inv-1-suffix"), resource("/calendars/bob/x/2.ics", "INV-1")},
       "/calendars/bob/x/2.ics"},
      {"the copy under a local calendar wins over an earlier one",
       {resource("/calendars/bob/x/1.ics", "inv-1"), resource("/calendars/alice/work/1.ics", "inv-1")},
       "/calendars/alice/work/1.ics"},
      {"a calendar the user syncs wins over an earlier stored one the user does not",
       {resource("/calendars/alice/shared/1.ics", "inv-1"), resource("/calendars/alice/work/1.ics", "inv-1")},
       "/calendars/alice/work/1.ics"},
      {"a stored calendar the user does not sync still wins over one never stored",
       {resource("/calendars/bob/x/1.ics", "inv-1"), resource("/calendars/alice/shared/1.ics", "inv-1")},
       "/calendars/alice/shared/1.ics"},
      {"resources without calendar data are skipped", {resource("/calendars/alice/work/1.ics", std::nullopt)}, std::nullopt},
      {"nothing found", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The found hrefs are bare paths while the local calendars are full URLs; the base URL
    // supplies the origin the paths lack.
    auto got = choose_uid_resource(c.found, "inv-1", "https://dav.x.test", local);
    // Reduced to an optional href so that "no match" compares equal to an empty expectation.
    EXPECT_EQ(got ? std::optional(got->href) : std::nullopt, c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace brimlet::commands::calendar

namespace brimlet::calendar::invitations {
namespace {

// The persona's domain is the text after the @. There is no persona when the second address is
// absent or empty, has no domain, or is the account's own address in another case.
TEST(Persona, DerivedOnlyFromADistinctAddressWithADomain) {
  EXPECT_EQ(derive_persona_context("me@x.test", std::string("team@corp.test")), (PersonaContext{"team@corp.test", "corp.test"}));
  EXPECT_FALSE(derive_persona_context("me@x.test", std::nullopt));
  EXPECT_FALSE(derive_persona_context("me@x.test", std::string("")));
  EXPECT_FALSE(derive_persona_context("me@x.test", std::string("ME@X.test")));
  EXPECT_FALSE(derive_persona_context("me@x.test", std::string("nodomain")));
  EXPECT_FALSE(derive_persona_context("me@x.test", std::string("trailing@")));
}

TEST(Persona, ShareeNormalisedOnlyOutsideThePersonaDomain) {
  const std::optional<PersonaContext> persona = PersonaContext{"team@corp.test", "corp.test"};
  struct Case {
    std::string invitee, sent;
  };
  for (const auto& c : std::vector<Case>{{"Ann@CORP.test", "Ann@CORP.test"},
                                         {"TEAM@corp.test", "TEAM@corp.test"},
                                         {"ann@other.test", "ann_at_other.test@corp.test"},
                                         {"a@b@other.test", "a@b_at_other.test@corp.test"},
                                         {" ann@other.test ", " ann_at_other.test @corp.test"},
                                         {"nobody", "nobody"},
                                         {"ann@", "ann@"}})
    EXPECT_EQ(normalize_sharee_email(c.invitee, persona), c.sent) << c.invitee;
  // Without a persona there is no domain to fold into, so the address is sent as given.
  EXPECT_EQ(normalize_sharee_email("ann@other.test", std::nullopt), "ann@other.test");
}

TEST(ShareBodies, ByteForByte) {
  // The one name fills both the display name and the comment. Unlike the UID query, this body
  // escapes both kinds of quotes as well.
  EXPECT_EQ(caldav::invitations::share_resource_body("a&b@x.test", "Team <\"'&>", true),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:share-resource xmlns:D=\"DAV:\"><D:sharee><D:href>mailto:"
            "a&amp;b@x.test</D:href><D:prop><D:displayname>Team &lt;&quot;&apos;&amp;&gt;</D:displayname></D:prop>"
            "<D:comment>Team &lt;&quot;&apos;&amp;&gt;</D:comment><D:share-access><D:read-write/></D:share-access>"
            "</D:sharee></D:share-resource>");
  // The false flag asks for read access instead of read-write, and both name elements are written
  // even when they hold no text.
  EXPECT_NE(caldav::invitations::share_resource_body("a@x.test", "", false).find("<D:displayname></D:displayname>"
                                                                                "</D:prop><D:comment></D:comment>"
                                                                                "<D:share-access><D:read/>"),
            std::string::npos);
  // A removal is the same request with no-access as the access, and without the name and comment
  // elements.
  EXPECT_EQ(caldav::invitations::share_removal_body("a@x.test"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:share-resource xmlns:D=\"DAV:\"><D:sharee><D:href>mailto:"
            "a@x.test</D:href><D:share-access><D:no-access/></D:share-access></D:sharee></D:share-resource>");
  EXPECT_EQ(caldav::invitations::invitees_propfind_body().size(), 331u);
  EXPECT_EQ(caldav::invitations::notifications_propfind_body().size(), 113u);
}

TEST(ShareUrls, FolderJoinedAndHeldToTheBaseOrigin) {
  // The slash that ends the base and the one that starts the path must not add up to two.
  EXPECT_EQ(resolve_folder_url("https://dav.x.test/", "/calendars/a/work/").value(),
            "https://dav.x.test/calendars/a/work/");
  // Only the path of a full folder URL is used; the origin always comes from the base, so the
  // request stays on the account's server.
  EXPECT_EQ(resolve_folder_url("https://dav.x.test", "https://evil.test/calendars/a/work/").value(),
            "https://dav.x.test/calendars/a/work/");
  auto bad = resolve_folder_url("not a url", "/calendars/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "error.calendar_share_send.invalid_url");
}

// Renders the list, or the parse failure, as one string so that a table row can hold either. The
// ordered JSON type matters: the default one sorts keys by name and would hide a change in key
// order.
std::string invitees_json(std::string_view body) {
  auto parsed = caldav::invitations::parse_invitees(body);
  if (!parsed) return "error: " + parsed.error().detail;
  auto out = nlohmann::ordered_json::array();
  for (const auto& i : *parsed) out.push_back(to_json(i));
  return out.dump();
}

// Binds the D and CS prefixes that the table rows use. It is left open on purpose: a row supplies
// only the property content, and the truncated case below simply leaves out the tail.
constexpr const char* kInviteHead =
    R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" xmlns:CS="http://calendarserver.org/ns/"><D:response>)"
    R"(<D:propstat><D:prop>)";
constexpr const char* kInviteTail = "</D:prop></D:propstat></D:response></D:multistatus>";

// An owner and an organizer that differ only in case become one record, with the organizer's
// spelling and name. An invitee without an access element cannot edit, and one without an answer
// is NoResponse, while invite-invalid reads as Tentative.
TEST(InviteeList, EntriesOwnerAndNamesAsTheServerWritesThem) {
  struct Case {
    const char* what;
    std::string prop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unshared collection: owner from the principal path",
       "<D:owner><D:href>/principals/users/alice@x.test/</D:href></D:owner>",
       R"([{"email":"alice@x.test","displayName":null,"status":"Owner","canEdit":true,"isOwner":true}])"},
      {"organizer equal to the owner apart from case: one record",
       "<CS:invite><CS:organizer><D:href>mailto:Alice@X.test</D:href><CS:common-name>Alice &amp; Co</CS:common-name>"
       "</CS:organizer></CS:invite><D:owner><D:href>/principals/users/alice@x.test</D:href></D:owner>",
       R"([{"email":"Alice@X.test","displayName":"Alice & Co","status":"Owner","canEdit":true,"isOwner":true}])"},
      {"access, answers and camel case",
       "<CS:invite><CS:user><D:href>mailto:b@x.test</D:href><CS:commonName>B<!-- c -->ob</CS:commonName>"
       "<CS:access><CS:readWrite/></CS:access><CS:invite-accepted/></CS:user>"
       "<CS:invitee><D:href>mailto:c@x.test</D:href><CS:access><CS:read/></CS:access><CS:invite-invalid/></CS:invitee>"
       "<CS:invitee><D:href>mailto:d@x.test</D:href></CS:invitee></CS:invite>",
       R"([{"email":"b@x.test","displayName":"Bob","status":"Accepted","canEdit":true,"isOwner":false},)"
       R"({"email":"c@x.test","displayName":null,"status":"Tentative","canEdit":false,"isOwner":false},)"
       R"({"email":"d@x.test","displayName":null,"status":"NoResponse","canEdit":false,"isOwner":false}])"},
      {"foreign and unbound namespaces are not sharing elements",
       R"(<F:invite xmlns:F="urn:foreign"><F:invitee><D:href>mailto:f@x.test</D:href></F:invitee></F:invite>)"
       R"(<CS:invite><CS:invitee><D:href>mailto:g@x.test</D:href><CS:access><O:read-write xmlns:O="urn:o"/>)"
       R"(</CS:access></CS:invitee></CS:invite>)",
       R"([{"email":"g@x.test","displayName":null,"status":"NoResponse","canEdit":false,"isOwner":false}])"},
      {"CDATA names, a bare or capitalised mailto",
       "<CS:invite><CS:invitee><D:href>mailto:</D:href></CS:invitee><CS:invitee><D:href>MAILTO:H@x.test</D:href>"
       "<CS:common-name><![CDATA[ H <one> ]]></CS:common-name><CS:invite-declined/></CS:invitee></CS:invite>",
       R"([{"email":"MAILTO:H@x.test","displayName":"H <one>","status":"Declined","canEdit":false,"isOwner":false}])"},
      {"nothing shared", "<D:displayname>x</D:displayname>", "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invitees_json(std::string(kInviteHead) + c.prop + kInviteTail), c.expected) << c.what;
  // Input that ends inside an element is an error, not a shorter list, so a cut-off response is
  // not mistaken for people having been removed.
  EXPECT_TRUE(invitees_json(std::string(kInviteHead) + "<CS:invite><CS:invitee>").starts_with("error: invite response XML: "));
  EXPECT_TRUE(invitees_json(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>)")
                  .starts_with("error: "))
      << "a document type declaration is refused, never expanded";
}

// Flattens the parsed variant into one line for the table. Empty fields still leave their
// separators: with no href, organizer or summary, "u2" gives two spaces before "/t/" and three
// before "task".
std::string kind_of(std::string_view body) {
  auto parsed = caldav::invitations::parse_notification(body);
  // The detail is cut at its first colon, which keeps the position and wording of the XML reader
  // out of the expectations. Without a colon the whole text is kept.
  if (!parsed) return "error: " + parsed.error().detail.substr(0, parsed.error().detail.find(':'));
  if (std::holds_alternative<caldav::invitations::UnknownShape>(*parsed)) return "unknown";
  if (const auto* r = std::get_if<caldav::invitations::ReplyData>(&*parsed))
    return "reply " + r->reply_href + " " + r->host_url + " " + r->summary + (r->accepted ? " yes" : " no");
  // With the unknown and reply shapes already returned, this is the remaining one; a further
  // alternative in the variant would make std::get throw here.
  const auto& i = std::get<caldav::invitations::InviteData>(*parsed);
  const char* comp = i.component == caldav::invitations::ComponentKind::Event  ? "event"
                     : i.component == caldav::invitations::ComponentKind::Task ? "task"
                                                                                : "none";
  return "invite " + i.uid + " " + i.href + " " + i.host_url + " " + i.organizer_cn + " " + i.summary + " " + comp +
         (i.no_access ? " revoked" : "");
}

// The notification may sit under a root of another name or be the root itself, but it must be in
// the calendarserver namespace; the DAV: and unprefixed ones are unknown. So is an invitation with
// no content.
TEST(Notifications, KindsAndFieldsAsTheServerWritesThem) {
  // Starts with a space because it is appended directly after the root element's name.
  const std::string cs = R"( xmlns:CS="http://calendarserver.org/ns/" xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav")";
  struct Case {
    std::string body, expected;
  };
  // Component names ignore case, and an event wins over a task wherever it stands: "vtodo" before
  // "VEVENT" still gives event. VJOURNAL alone gives none. A reply that holds both accepted and
  // declined, in that order, counts as declined, and so does one without an answer.
  const std::vector<Case> cases = {
      {"<CS:notification" + cs + "><CS:dtstamp>x</CS:dtstamp><CS:invite-notification><CS:uid>u1</CS:uid>"
       "<D:href>mailto:me@x.test</D:href><CS:hosturl><D:href>/cal/bob/team/</D:href></CS:hosturl>"
       "<CS:organizer><CS:common-name>Bob &amp; Co</CS:common-name></CS:organizer><CS:summary>Team</CS:summary>"
       "<C:supported-calendar-component-set><C:comp name=\"vtodo\"/><C:comp name=\"VEVENT\"/>"
       "</C:supported-calendar-component-set></CS:invite-notification></CS:notification>",
       "invite u1 mailto:me@x.test /cal/bob/team/ Bob & Co Team event"},
      {"<X:root xmlns:X=\"urn:x\"" + cs + "><CS:invite-notification><CS:uid>u2</CS:uid><CS:host-url><D:href>/t/</D:href>"
       "</CS:host-url><CS:supported-calendar-component-set><C:comp name=\"vtodo\"/></CS:supported-calendar-component-set>"
       "<CS:access><CS:no-access/></CS:access></CS:invite-notification></X:root>",
       "invite u2  /t/   task revoked"},
      {"<CS:invite-notification" + cs + "><CS:uid>u3</CS:uid><CS:supported-calendar-component-set>"
       "<C:comp name=\"VJOURNAL\"/></CS:supported-calendar-component-set></CS:invite-notification>",
       "invite u3     none"},
      {"<CS:invite-reply" + cs + "><D:href>mailto:b@x.test</D:href><CS:hosturl><D:href>/cal/me/work/</D:href></CS:hosturl>"
       "<CS:invite-accepted/><CS:summary><![CDATA[Work]]></CS:summary><CS:invite-declined/></CS:invite-reply>",
       "reply mailto:b@x.test /cal/me/work/ Work no"},
      {"<CS:notification" + cs + "><CS:inviteReply><CS:summary>S</CS:summary></CS:inviteReply></CS:notification>",
       "reply   S no"},
      {"<CS:notification" + cs + "><D:invite-notification/></CS:notification>", "unknown"},
      {"<notification><invite-notification><uid>u</uid></invite-notification></notification>", "unknown"},
      {"<CS:notification" + cs + "><CS:dtstamp/><CS:invite-notification/></CS:notification>", "unknown"},
      {"<CS:notification" + cs + "><CS:invite-notification><CS:uid>u", "error: invite-notification parse"},
      {"not xml at all <", "error: XML read error"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.body), c.expected) << c.body;
}

TEST(Notifications, HrefsResolvedUnderTheCollectionAndItsOrigin) {
  using caldav::invitations::resolve_notification_href;
  // The unusual port is there to show that the origin is kept whole, not just the host name.
  const std::string collection = "https://dav.x.test:8443/notifications/u/";
  EXPECT_EQ(resolve_notification_href(collection, "x.xml"), "https://dav.x.test:8443/notifications/u/x.xml");
  EXPECT_EQ(resolve_notification_href(collection, "/n/x.xml"), "https://dav.x.test:8443/n/x.xml");
  EXPECT_EQ(resolve_notification_href(collection, "https://dav.x.test:8443/n/y.xml"), "https://dav.x.test:8443/n/y.xml");
  // The GET carries the account's Authorization: a foreign origin is moved onto the account's.
  EXPECT_EQ(resolve_notification_href(collection, "https://evil.test/n/z.xml"), "https://dav.x.test:8443/n/z.xml");
  // The leading principals segment is swapped for notifications and the rest is kept; a path that
  // does not start with it gives no result.
  EXPECT_EQ(caldav::invitations::notifications_path_of("/principals/users/alice/"), "/notifications/users/alice/");
  EXPECT_FALSE(caldav::invitations::notifications_path_of("/users/alice/"));
}

// Whether a key is written depends on the field being set, not on its value: accept is false here
// and still appears, while the unset uid, href, organizer and summary are left out.
TEST(Notifications, JsonKeysInOrderAndAbsentOnesLeftOut) {
  CalendarShareNotification reply{true, "https://d/n/1.xml", FolderType::Todo};
  reply.host_url = "/t/";
  reply.accept = false;
  EXPECT_EQ(to_json(reply).dump(), R"({"isReply":true,"notiUrl":"https://d/n/1.xml","folderType":"todo","hostUrl":"/t/","accept":false})");
  // Filled by position, so reordering the struct's fields would silently put these strings under
  // the wrong keys; the exact text below catches that. The accept field stays unset and has no
  // key.
  CalendarShareNotification invite{false, "https://d/n/2.xml", FolderType::Calendar, "u", "h", "/c/", "Bob", "Team"};
  EXPECT_EQ(to_json(invite).dump(),
            R"({"isReply":false,"notiUrl":"https://d/n/2.xml","folderType":"calendar","uid":"u","href":"h","hostUrl":"/c/","organizer":"Bob","summary":"Team"})");
}

}  // namespace
}  // namespace brimlet::calendar::invitations

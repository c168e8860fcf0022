// Occurrences another client wrote, edited by the user against the peers' Radicale: an exception whose
// RECURRENCE-ID another client wrote in UTC is edited in place (one VEVENT, its own form and lines kept, nothing of
// the master copied into it) and deleted as the same occurrence; and the SEQUENCE an organizer's edits carry. The
// expected instants come from the zones' published offsets (New York -05:00 in January), written out by hand.
#include <algorithm>

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "commands/areas.h"
#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

// A New York series at 20:00 from 5 January 2027 as another client writes it: a private, transparent, coloured
// master at SEQUENCE 3, and its exception of 11 January (01:00 UTC on the 12th) named in UTC, moved an hour later,
// with a line of that client's own and no class, colour or sequence of its own.
std::string their_series(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
         "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n"
         "DTSTART;TZID=America/New_York:20270105T200000\r\nDTEND;TZID=America/New_York:20270105T203000\r\n"
         "RRULE:FREQ=DAILY;COUNT=10\r\nSUMMARY:Evening\r\nCLASS:PRIVATE\r\nCOLOR:red\r\nTRANSP:TRANSPARENT\r\n"
         "SEQUENCE:3\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nRECURRENCE-ID:20270112T010000Z\r\n"
         "DTSTART:20270112T020000Z\r\nDTEND:20270112T023000Z\r\nSUMMARY:Their move\r\nX-THEIRS:kept\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class ExceptionForms : public EventCommandsInZone {
 protected:
  Outcome series_call(const std::string& name, Json request) {
    return call(name, {{"accountId", account_id}, {"request", std::move(request)}});
  }
  // The listed occurrences that begin on a day (UTC).
  Json day(const std::string& date) {
    brimlet::calendar::coverage::reset_account(account_id);
    auto listed = run(brimlet::calendar::listing::covered_instances_text(pool, account_id, date + "T00:00:00.000Z",
                                                                         date + "T23:59:59.000Z"));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? Json::parse(*listed) : Json::array();
  }
};

TEST_P(ExceptionForms, AnOccurrenceAnotherClientNamedInUtcIsEditedInPlaceAndDeletedAsItself) {
  // A zone's name holds a slash, which a resource name cannot.
  std::string uid = std::string("utc-rid-") + GetParam();
  std::replace(uid.begin(), uid.end(), '/', '-');
  const std::string url = *base + prefix + "work/" + uid + ".ics";
  ASSERT_TRUE(run(web().put_create(url, their_series(uid), kEventsIcs)));
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  const std::string master = q("SELECT id FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NULL");
  ASSERT_FALSE(master.empty());
  // The store names the occurrence as the series does: 01:00 UTC on the 12th is 20:00 on the 11th in New York.
  const std::string theirs = q("SELECT id FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NOT NULL");
  EXPECT_EQ(q("SELECT recurrence_id || '|' || summary FROM events WHERE id = '" + theirs + "'"),
            "2027-01-11T20:00:00|Their move");

  // The user renames the occurrence, which the page names by its UTC instant, at the time it already has.
  auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                           {"recurrence_id", "2027-01-12T01:00:00Z"},
                                                           {"summary", "My rename"},
                                                           {"dtstart", "2027-01-12T02:00:00Z"},
                                                           {"dtend", "2027-01-12T02:30:00Z"},
                                                           {"all_day", false}});
  ASSERT_TRUE(edited) << edited.error().value.dump();
  EXPECT_EQ(edited->get<std::string>(), theirs);
  ASSERT_TRUE(pushed(master));
  const auto text = server_text(master);
  EXPECT_EQ(count_of(text, "RECURRENCE-ID"), 1u) << text;
  EXPECT_EQ(count_of(text, "RECURRENCE-ID:20270112T010000Z\r\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "SUMMARY:My rename\r\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "Their move"), 0u) << text;
  // The exception keeps its own lines, times in their form, and takes nothing of the master's.
  EXPECT_EQ(count_of(text, "X-THEIRS:kept\r\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "DTSTART:20270112T020000Z\r\n"), 1u) << text;
  for (const char* master_only : {"CLASS:", "COLOR:", "TRANSP:", "SEQUENCE:"})
    EXPECT_EQ(count_of(text, master_only), 1u) << master_only << "\n" << text;

  // After a sync: one exception row, the same one, with the user's edit; the day lists it once at its time.
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  EXPECT_EQ(q("SELECT group_concat(id || '|' || summary) FROM events WHERE uid = '" + uid +
              "' AND recurrence_id IS NOT NULL"),
            theirs + "|My rename");
  const Json listed = day("2027-01-12");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["begin_time"], "2027-01-12T02:00:00Z");
  EXPECT_EQ(listed[0]["exception_event_id"], theirs);
  auto found = call("find_exception_event_cmd", {{"masterId", master}, {"recurrenceId", "2027-01-12T01:00:00Z"}});
  ASSERT_TRUE(found) << found.error().value.dump();
  EXPECT_EQ((*found)["id"], theirs);

  // Deleting the occurrence by its wall time takes its VEVENT, written in UTC, with it.
  auto deleted =
      series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-01-11T20:00:00"}});
  ASSERT_TRUE(deleted) << deleted.error().value.dump();
  ASSERT_TRUE(eventually([&] { return count_of(server_text(master), "RECURRENCE-ID") == 0; }, 15s))
      << server_text(master);
  EXPECT_NE(server_text(master).find("EXDATE;TZID=America/New_York:20270111T200000"), std::string::npos)
      << server_text(master);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NOT NULL"), "0");
  EXPECT_TRUE(day("2027-01-12").empty());
}

// A New York series at 10:00 from 1 June 2027 (EDT, -04:00) with an alarm of its own, and its exception of 2 June
// named in UTC (14:00), moved an hour later, with an alarm of the exception's own and SEQUENCE 2; organised by the
// user, or by bob with the user invited.
std::string their_series_with_alarms(const std::string& uid, const std::string& invited) {
  const std::string people = invited.empty() ? "" : "ORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
                                                    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
                                                    "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + invited +
                                                    "\r\n";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n"
         "DTSTART;TZID=America/New_York:20270601T100000\r\nDTEND;TZID=America/New_York:20270601T103000\r\n"
         "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Daily\r\nSEQUENCE:1\r\n" + people +
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Series\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nRECURRENCE-ID:20270602T140000Z\r\n"
         "DTSTART:20270602T150000Z\r\nDTEND:20270602T153000Z\r\nSUMMARY:Their move\r\nSEQUENCE:2\r\n" + people +
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Theirs\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The exception's own alarm is read, listed and kept on the server by a rename of the occurrence (one that sends an
// older SEQUENCE, too) and by the series' answer, neither of which is about alarms.
TEST_P(ExceptionForms, AnExceptionsOwnAlarmStaysThroughARenameAndAnAnswer) {
  register_calendar_answers(registry);
  std::string zone = GetParam();
  std::replace(zone.begin(), zone.end(), '/', '-');
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "renamed");
    const std::string uid = std::string(answered ? "alarm-answer-" : "alarm-rename-") + zone;
    const std::string url = *base + prefix + "work/" + uid + ".ics";
    ASSERT_TRUE(run(web().put_create(url, their_series_with_alarms(uid, answered ? user : ""), kEventsIcs)));
    ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
    const std::string master = q("SELECT id FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NULL");
    ASSERT_FALSE(master.empty());
    // Listed before the edit: 15:00 UTC on 2 June, with its own alarm ten minutes before.
    auto occurrence = [&] {
      for (const auto& row : day("2027-06-02"))
        if (row["uid"] == uid) return row;
      return Json();
    };
    EXPECT_EQ(occurrence()["alarms"], Json::array({-600})) << occurrence().dump();

    if (answered) {
      auto done = call("update_attendee_partstat",
                       {{"request", {{"account_id", account_id}, {"event_id", master}, {"scope", "all"},
                                     {"partstat", "ACCEPTED"}}}});
      ASSERT_TRUE(done) << done.error().value.dump();
    } else {
      auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                               {"recurrence_id", "2027-06-02T14:00:00Z"},
                                                               {"summary", "My rename"},
                                                               {"dtstart", "2027-06-02T15:00:00Z"},
                                                               {"dtend", "2027-06-02T15:30:00Z"},
                                                               {"all_day", false},
                                                               {"sequence", 0}});
      ASSERT_TRUE(edited) << edited.error().value.dump();
      ASSERT_TRUE(pushed(master));
    }
    const auto text = server_text_at(url);
    EXPECT_EQ(count_of(text, "TRIGGER:-PT10M\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "DESCRIPTION:Theirs\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "TRIGGER:-PT15M\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "SEQUENCE:2\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "SEQUENCE:0"), 0u) << text;
    EXPECT_EQ(count_of(text, answered ? "SUMMARY:Their move\r\n" : "SUMMARY:My rename\r\n"), 1u) << text;
    ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
    EXPECT_EQ(occurrence()["alarms"], Json::array({-600})) << occurrence().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(LocalZones, ExceptionForms, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

// RFC 5546 2.1.4: the organizer's change of time, recurrence or place raises SEQUENCE by one, whether the page
// sends the stored SEQUENCE back, sends none, or raised it itself; a new title or description does not.
// A suite of its own: the event commands' suite is another translation unit's fixture.
class OrganizerSequence : public EventCommands {};

TEST_F(OrganizerSequence, AnOrganizersMoveRaisesSequenceByOneAndARenameLeavesIt) {
  const auto id = create(timed("Planning"));
  ASSERT_TRUE(pushed(id));
  auto edit = timed("Planning");
  edit.erase("calendar_id");
  edit["event_id"] = id;
  constexpr int kNone = -1;  // the page sends no SEQUENCE
  struct Step {
    const char* what;
    Json change;
    int page_adds;  // to the stored SEQUENCE it sends back
    int written;
  } steps[] = {
      {"rename", {{"summary", "Planning (new name)"}}, 0, 0},
      {"move", {{"dtstart", "2025-03-10T11:00:00"}, {"dtend", "2025-03-10T12:00:00"}}, 0, 1},
      {"move, no sequence", {{"dtstart", "2025-03-10T12:00:00"}, {"dtend", "2025-03-10T13:00:00"}}, kNone, 2},
      {"move, raised by the page", {{"dtstart", "2025-03-10T13:00:00"}, {"dtend", "2025-03-10T14:00:00"}}, 1, 3},
      {"place", {{"location", "Room 4"}}, 0, 4},
      {"rule", {{"rrule", "FREQ=WEEKLY;COUNT=3"}}, 0, 5},
      {"description", {{"description", "Bring slides"}}, 0, 5},
      // A page that sends an older SEQUENCE back: attendees already hold 5 and would ignore anything lower.
      {"rename, sequence from before", {{"summary", "Planning (older page)"}}, -5, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    edit.update(step.change);
    const int stored = std::stoi(q("SELECT sequence FROM events WHERE id = '" + id + "'"));
    edit.erase("sequence");
    if (step.page_adds != kNone) edit["sequence"] = stored + step.page_adds;
    auto updated = call("update_event", {{"accountId", account_id}, {"request", edit}});
    ASSERT_TRUE(updated) << updated.error().value.dump();
    ASSERT_TRUE(pushed(id));
    const auto text = server_text(id);
    EXPECT_EQ(count_of(text, "SEQUENCE:" + std::to_string(step.written) + "\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "SEQUENCE:"), 1u) << text;
    EXPECT_EQ(q("SELECT sequence FROM events WHERE id = '" + id + "'"), std::to_string(step.written));
  }
}

}  // namespace
}  // namespace brimlet::commands

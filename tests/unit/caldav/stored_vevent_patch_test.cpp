// An edit laid over a resource another client wrote: the server's copy after the edit is the stored text with only
// what the edit changed, whatever the program itself does not know (lists, links, X- lines and components, alarms
// and occurrences of its own) as the other client wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <set>

#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/line_walk.h"
#include "caldav/ical/reply_text.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/vevent_writer.h"

namespace brimlet::caldav::ical {
namespace {

const std::string kTheirs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n"
    "BEGIN:VEVENT\r\nUID:their-1\r\nDTSTAMP:20250101T000000Z\r\nCREATED:20241201T080000Z\r\n"
    "LAST-MODIFIED:20241202T080000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Review\r\nCATEGORIES:Work,Interop\r\nURL:https://x.test/r\r\n"
    "GEO:37.5;127.0\r\nRESOURCES:Room 4\\, east\r\nCOMMENT:bring slides\r\nCONTACT:Ana\\, 555\r\nPRIORITY:3\r\n"
    "RELATED-TO;RELTYPE=PARENT:their-0\r\nX-BUSY;X-KIND=\"a:b\":OOF\r\n"
    "ORGANIZER;CN=Ana:mailto:ana@x.test\r\n"
    "ATTENDEE;CN=Ana;PARTSTAT=ACCEPTED:mailto:ana@x.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n"
    "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nX-ALARM-ID:one\r\nEND:VALARM\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:their words\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n"
    "BEGIN:X-THEIR-NOTE\r\nX-TEXT:kept\r\nEND:X-THEIR-NOTE\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:their-1\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250317T090000Z\r\n"
    "DTSTART:20250317T110000Z\r\nDTEND:20250317T120000Z\r\nSUMMARY:Review (later)\r\nCATEGORIES:Work,Interop\r\n"
    "X-BUSY:FREE\r\nATTENDEE;CN=Ana;PARTSTAT=ACCEPTED:mailto:ana@x.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n"
    "ORGANIZER;CN=Ana:mailto:ana@x.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The unfolded lines a comparison looks at: DTSTAMP, SEQUENCE and LAST-MODIFIED follow the clock and the count.
std::vector<std::string> compared(const std::string& text) {
  // The order of the lines is kept, so two equal results also mean that nothing moved. Where a
  // line was folded does not show here; a test that cares about folds has to search the raw text.
  std::vector<std::string> out;
  for (auto& line : line_walk::lines(text)) {
    const bool counted =
        line.starts_with("DTSTAMP") || line.starts_with("SEQUENCE") || line.starts_with("LAST-MODIFIED");
    if (!line.empty() && !counted) out.push_back(std::move(line));
  }
  return out;
}

// The edit as the program makes it: the row read back from the stored text, changed, written.
EventFields row_of(const std::string& text, const std::optional<std::string>& rid) {
  // A null rid picks the master, because two empty optionals compare equal; otherwise rid must be
  // in the parsed form, such as 2025-03-17T09:00:00Z. The match is dereferenced directly, so the
  // text has to hold the wanted event.
  const auto events = parse_calendar_resource(text);
  const auto wanted = [&](const ParsedEvent& p) { return p.recurrence_id == rid; };
  const auto e = std::find_if(events.begin(), events.end(), wanted);
  EventFields f;
  f.uid = e->uid;
  f.summary = e->summary.value_or("");
  f.dtstart = e->dtstart;
  f.dtend = e->dtend;
  f.location = e->location;
  f.description = e->description;
  f.all_day = e->all_day;
  f.duration = e->duration;
  f.time_zone = e->event_timezone;
  // The rule is taken for the master alone, so a row read for an occurrence does not carry an
  // RRULE into the exception written from it.
  if (!rid) f.rrule = e->rrule;
  f.status = e->status;
  f.transp = e->transp;
  f.sequence = e->sequence.value_or(0);
  // Seconds from the start of the event, negative before it: -PT15M is read as -900 and -PT1H as
  // -3600.
  f.alarms = extract_alarm_seconds(text, rid);
  f.attendees = e->attendees;
  if (e->organizer) f.organizer = CalendarAddress{*e->organizer, e->organizer_cn};
  f.author = CalendarAddress{"me@x.test", "Me"};
  return f;
}

// Changes the first occurrence only, which is how the tests aim at the master. When the pattern is
// absent the test is marked failed, yet the text comes back unchanged and the test runs on to its
// comparison.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One edit as two functions that must agree: edit changes the row read from kTheirs, and expected
// makes the same change by hand on the raw text.
struct MasterEdit {
  const char* what;
  std::function<void(EventFields&)> edit;
  std::function<std::string(std::string)> expected;  // the stored text as the edit should leave it
};

class StoredVeventPatch : public ::testing::TestWithParam<MasterEdit> {};

TEST_P(StoredVeventPatch, TheMasterChangesOnlyWhereTheEditDoes) {
  EventFields f = row_of(kTheirs, std::nullopt);
  GetParam().edit(f);
  // The row is first written out as a calendar text of its own, then laid over the stored one.
  // What EventFields has no member for, such as GEO or the X- lines, can come from the stored text
  // alone.
  const std::string patched = patch_stored_vevent(kTheirs, to_ical_vevent_with_attachments(f));
  EXPECT_EQ(compared(patched), compared(GetParam().expected(kTheirs))) << patched;
  // compared() skips LAST-MODIFIED, so a lost stamp would pass the comparison above; this looks
  // for it in the raw text.
  EXPECT_NE(patched.find("\r\nLAST-MODIFIED:"), std::string::npos) << "a stored stamp is renewed, not dropped";
  EXPECT_EQ(parse_calendar_resource(patched).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, StoredVeventPatch,
    ::testing::Values(
        MasterEdit{"nothing", [](EventFields&) {}, [](std::string t) { return t; }},
        MasterEdit{"summary", [](EventFields& f) { f.summary = "Review, again"; },
                   [](std::string t) { return replaced(t, "SUMMARY:Review\r\n", "SUMMARY:Review\\, again\r\n"); }},
        MasterEdit{"time",
                   [](EventFields& f) {
                     // Start and end move by different amounts, so the event grows from 60 to 90
                     // minutes and each line has to be taken from the edit separately.
                     f.dtstart = "2025-03-10T13:00:00Z";
                     f.dtend = "2025-03-10T14:30:00Z";
                   },
                   [](std::string t) {
                     return replaced(t, "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z",
                                     "DTSTART:20250310T130000Z\r\nDTEND:20250310T143000Z");
                   }},
        MasterEdit{"a description added", [](EventFields& f) { f.description = "agenda"; },
                   [](std::string t) {
                     // A property the stored event did not have goes after the last stored
                     // property and before the first VALARM, because an event's properties come
                     // ahead of its components.
                     return replaced(t, "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n",
                                     "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n"
                                     "DESCRIPTION:agenda\r\n");
                   }},
        MasterEdit{"one alarm of theirs removed, one of ours added",
                   [](EventFields& f) { f.alarms = std::vector<std::int64_t>{-60, -900}; },
                   [](std::string t) {
                     // The stored alarms stand for -900 and -3600. The new list still holds -900,
                     // so the AUDIO alarm stays with its X-ALARM-ID, although -900 now comes
                     // second in the list; -3600 is gone and its block goes with it.
                     t = replaced(t, "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:their words\r\nTRIGGER:-PT1H\r\n"
                                     "END:VALARM\r\n", "");
                     // The offset -60 matches no stored alarm, so a new block is written after the
                     // last component of the event, with the program's own description.
                     return replaced(t, "END:X-THEIR-NOTE\r\n",
                                     "END:X-THEIR-NOTE\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n"
                                     "TRIGGER:-PT1M\r\nEND:VALARM\r\n");
                   }},
        MasterEdit{"an answer and an attendee more",
                   [](EventFields& f) {
                     f.attendees->at(1).partstat = "ACCEPTED";
                     f.attendees->push_back({"bo@x.test", "Bo", {}, {}, {}, {}});
                   },
                   [](std::string t) {
                     return replaced(t, "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n",
                                     "ATTENDEE;PARTSTAT=ACCEPTED;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n"
                                     "ATTENDEE;CN=Bo:mailto:bo@x.test\r\n");
                   }},
        MasterEdit{"an attendee removed", [](EventFields& f) { f.attendees->erase(f.attendees->begin() + 1); },
                   [](std::string t) {
                     // The line leaves the master only. The exception has the same line and keeps
                     // it, since the edit was of the series.
                     return replaced(t, "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n",
                                     "");
                   }}),
    [](const ::testing::TestParamInfo<MasterEdit>& info) {
      std::string name;
      // Test names may hold just letters, digits and underscores, and must differ within the
      // suite, so every other character becomes an underscore. The cast is needed because isalnum
      // is undefined for a negative char.
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Alarms tied to the end or to an instant of their own are listed as offsets from the start (55 minutes after it,
// half an hour before it); an edit that keeps those offsets keeps the lines as written, one that drops an offset drops
// its alarm.
TEST(StoredVeventPatchAlarms, EndRelatedAndAbsoluteAlarmsStayAsWrittenUntilTheUserDropsOne) {
  const std::string end_alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:end\r\nTRIGGER;RELATED=END:-PT5M\r\n"
                                "END:VALARM\r\n";
  const std::string at_alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:at\r\n"
                               "TRIGGER;VALUE=DATE-TIME:20250310T083000Z\r\nEND:VALARM\r\n";
  const std::string stored = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\n"
                             "UID:their-2\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\n"
                             "DTEND:20250310T100000Z\r\nSUMMARY:Review\r\n" + end_alarm + at_alarm +
                             "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EventFields f = row_of(stored, std::nullopt);
  // Five minutes before the 10:00 end is 09:55, which is 3300 seconds after the 09:00 start; the
  // instant 08:30 is 1800 seconds before it.
  ASSERT_EQ(f.alarms, (std::vector<std::int64_t>{3300, -1800}));
  f.summary = "Review, renamed";
  std::string patched = patch_stored_vevent(stored, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find(end_alarm + at_alarm), std::string::npos) << patched;
  // These two triggers are what the offsets would look like if written anew as offsets from the
  // start, beside the stored alarms or in their place.
  EXPECT_EQ(patched.find("TRIGGER:PT55M"), std::string::npos) << patched;
  EXPECT_EQ(patched.find("TRIGGER:-PT30M"), std::string::npos) << patched;
  // Moved and longer: the same lines, which now ring from the new end and still at their instant.
  f.dtstart = "2025-03-10T13:00:00Z";
  // The list still says 3300 and -1800, counted from the old times. Against the new ones the same
  // two alarms would come to 19500 and -16200, so they are recognised only when the offsets are
  // matched with the stored start and end.
  f.dtend = "2025-03-10T14:30:00Z";
  patched = patch_stored_vevent(stored, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find(end_alarm + at_alarm), std::string::npos) << patched;
  // Leaving out -1800 drops the alarm at 08:30. The patch starts again from the stored text, not
  // from the previous result, so both alarms are there to choose from.
  f.alarms = std::vector<std::int64_t>{3300};
  patched = patch_stored_vevent(stored, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find(end_alarm), std::string::npos) << patched;
  EXPECT_EQ(patched.find("20250310T083000Z"), std::string::npos) << patched;
}

// A series' alarm at an instant of its own is no offset of its list (it rings with one occurrence): an edit of the
// series keeps it as written, whatever the alarms it hands back.
TEST(StoredVeventPatchAlarms, ASeriesKeepsItsAlarmAtAnInstantOfItsOwnThroughAnEdit) {
  const std::string at_alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:at\r\n"
                               "TRIGGER;VALUE=DATE-TIME:20250313T085320Z\r\nEND:VALARM\r\n";
  const std::string before = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n";
  const std::string stored = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\n"
                             "UID:their-3\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\n"
                             "DTEND:20250310T100000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Standup\r\n" + at_alarm + before +
                             "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EventFields f = row_of(stored, std::nullopt);
  // The series has two alarms but lists one offset, the ten minutes before each start.
  ASSERT_EQ(f.alarms, (std::vector<std::int64_t>{-600}));
  f.summary = "Standup, renamed";
  std::string patched = patch_stored_vevent(stored, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find(at_alarm), std::string::npos) << patched;
  EXPECT_NE(patched.find("SUMMARY:Standup\\, renamed"), std::string::npos) << patched;
  // An empty list removes the alarm it could name, the one at -600. The alarm at an instant was
  // never in the list, so its absence there does not count as a removal.
  f.alarms = std::vector<std::int64_t>{};
  patched = patch_stored_vevent(stored, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find(at_alarm), std::string::npos) << patched;
  EXPECT_EQ(patched.find("TRIGGER:-PT10M"), std::string::npos) << patched;
}

TEST(StoredVeventPatchOccurrences, AnExceptionEditKeepsTheListsAndTheOtherVevent) {
  EventFields f = row_of(kTheirs, "2025-03-17T09:00:00Z");
  f.summary = "Review (moved)";
  // The recurrence id given to the writer is what selects the stored VEVENT to lay the edit over.
  // It stays the original 09:00 slot although the occurrence itself starts at 11:00.
  const std::string patched =
      patch_stored_vevent(kTheirs, to_ical_vevent_exception(f, "2025-03-17T09:00:00Z", std::nullopt));
  EXPECT_EQ(compared(patched), compared(replaced(kTheirs, "SUMMARY:Review (later)", "SUMMARY:Review (moved)")))
      << patched;
}

TEST(StoredVeventPatchOccurrences, ANewExceptionStartsFromItsMastersLines) {
  EventFields f = row_of(kTheirs, std::nullopt);
  // The row was read from the master and carries its rule; an exception describes a single
  // occurrence, so the rule is cleared before writing.
  f.rrule.reset();
  f.dtstart = "2025-03-24T15:00:00Z";
  f.dtend = "2025-03-24T16:00:00Z";
  const std::string patched =
      patch_stored_vevent(kTheirs, to_ical_vevent_exception(f, "2025-03-24T09:00:00Z", std::nullopt));
  const auto events = parse_calendar_resource(patched);
  ASSERT_EQ(events.size(), 3u) << patched;
  EXPECT_EQ(events[2].recurrence_id, "2025-03-24T09:00:00Z");
  EXPECT_EQ(events[2].dtstart, "2025-03-24T15:00:00Z");
  EXPECT_FALSE(events[2].rrule);
  // Cuts out the last VEVENT. The master holds the same lines, so a search through the whole text
  // would succeed even if the new exception had none of them.
  const std::string third = patched.substr(patched.rfind("BEGIN:VEVENT"));
  for (const char* kept : {"CATEGORIES:Work,Interop\r\n", "X-BUSY;X-KIND=\"a:b\":OOF\r\n", "URL:https://x.test/r\r\n",
                           "X-ALARM-ID:one\r\n", "BEGIN:X-THEIR-NOTE\r\n"})
    EXPECT_NE(third.find(kept), std::string::npos) << kept << " in\n" << third;
  EXPECT_EQ(third.find("RRULE"), std::string::npos) << third;
  // The series and the other occurrence as they were.
  EXPECT_EQ(patched.substr(0, patched.rfind("BEGIN:VEVENT")), kTheirs.substr(0, kTheirs.rfind("END:VCALENDAR")));
}

TEST(StoredVeventPatchOccurrences, AnAnswerChangesTheAttendeeAndTheBusyTimeOnly) {
  const auto events = parse_calendar_resource(kTheirs);
  ParsedEvent master = events[0];
  master.attendees[1].partstat = "TENTATIVE";
  // The occurrence is handed over as it was read, with the user's entry still at NEEDS-ACTION; the
  // answer was set on the master alone.
  std::vector<std::pair<ParsedEvent, Alarms>> exceptions = {
      {events[1], Alarms(extract_alarm_seconds(kTheirs, events[1].recurrence_id))}};
  auto body = to_ical_reply_vcalendar(master, Alarms(extract_alarm_seconds(kTheirs, std::nullopt)), exceptions,
                                      "me@x.test", std::nullopt, std::nullopt, std::nullopt, kTheirs);
  ASSERT_TRUE(body) << body.error().debug();
  // The master's entry of the user, and the time it now leaves free (a property the event did not have); the
  // occurrence's entry answers for itself and stays.
  const std::string expected =
      replaced(kTheirs, "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\n",
               "ATTENDEE;PARTSTAT=TENTATIVE;X-NUM-GUESTS=1;RSVP=TRUE:mailto:me@x.test\r\nTRANSP:TRANSPARENT\r\n");
  EXPECT_EQ(compared(*body), compared(expected)) << *body;
}

TEST(StoredVeventPatchEdges, TextsWithoutTheEvent) {
  EventFields f = row_of(kTheirs, std::nullopt);
  const std::string written = to_ical_vevent_with_attachments(f);
  // No stored calendar: the written text as it is.
  EXPECT_EQ(patch_stored_vevent("", written), written);
  EXPECT_EQ(patch_stored_vevent("garbage", written), written);
  // Another UID's resource: the event comes after its VEVENT, which stays.
  const std::string other = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250101T000000Z\r\n"
                            "CATEGORIES:A,B\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string both = patch_stored_vevent(other, written);
  EXPECT_EQ(parse_calendar_resource(both).size(), 2u) << both;
  // The searched text runs from the other event's UID across its END:VEVENT into the next
  // BEGIN:VEVENT, which proves both that it is unchanged and that the new event follows it
  // directly.
  EXPECT_NE(both.find("UID:x\r\nDTSTART:20250101T000000Z\r\nCATEGORIES:A,B\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"),
            std::string::npos)
      << both;
}

TEST(StoredVeventPatchEdges, FoldsOfUntouchedLinesStayAndExceptionsCanBeDropped) {
  // The second physical line begins with the one space that marks a fold, so the value reads "the
  // long" joined to "er notes", that is "the longer notes".
  const std::string folded = replaced(kTheirs, "COMMENT:bring slides\r\n", "COMMENT:bring the slides and the long\r\n "
                                                                           "er notes\r\n");
  EventFields f = row_of(folded, std::nullopt);
  f.summary = "Review 2";
  const std::string patched = patch_stored_vevent(folded, to_ical_vevent_with_attachments(f));
  EXPECT_NE(patched.find("COMMENT:bring the slides and the long\r\n er notes\r\n"), std::string::npos) << patched;

  const std::string alone = drop_exception_vevents(kTheirs, "their-1");
  const auto events = parse_calendar_resource(alone);
  ASSERT_EQ(events.size(), 1u) << alone;
  EXPECT_FALSE(events[0].recurrence_id);
  // The search string runs on to RECURRENCE-ID because the master opens with the same UID and
  // DTSTAMP lines; a shorter one would find the master.
  const std::size_t occurrence_at =
      kTheirs.find("BEGIN:VEVENT\r\nUID:their-1\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID");
  EXPECT_EQ(alone, kTheirs.substr(0, occurrence_at) + "END:VCALENDAR\r\n");
  EXPECT_EQ(drop_exception_vevents(kTheirs, "someone-else"), kTheirs);
}

// A server's event may be huge: an answer among thousands of attendees and alarms still costs one pass, not one per
// pair of lines.
TEST(StoredVeventPatchEdges, AHugeEventIsLaidOverInOnePass) {
  std::string big = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:big\r\nDTSTART:20250310T090000Z\r\n"
                    "SUMMARY:All hands\r\nORGANIZER:mailto:boss@x.test\r\n";
  // Every attendee has an address and X-SEAT of its own, and the alarms below run from 1 to 1500
  // minutes, so each stored line has exactly one counterpart and a wrong pairing would show in the
  // final comparison.
  for (int i = 0; i < 4000; ++i)
    big += "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-SEAT=" + std::to_string(i) + ":mailto:p" + std::to_string(i) +
           "@x.test\r\n";
  for (int i = 0; i < 1500; ++i)
    big += "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT" + std::to_string(i + 1) + "M\r\nEND:VALARM\r\n";
  big += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EventFields f = row_of(big, std::nullopt);
  f.attendees->at(1234).partstat = "ACCEPTED";
  // The clock covers writing the event and laying it over, not reading the row back. The 20 second
  // limit is wide, meant to catch growth with the square of the size (4000 attendees make 16
  // million pairs) rather than a slow machine.
  const auto started = std::chrono::steady_clock::now();
  const std::string patched = patch_stored_vevent(big, to_ical_vevent_with_attachments(f));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(compared(patched), compared(replaced(big, "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-SEAT=1234:mailto:p1234@x.test",
                                                "ATTENDEE;PARTSTAT=ACCEPTED;X-SEAT=1234:mailto:p1234@x.test")));
}

}  // namespace
}  // namespace brimlet::caldav::ical

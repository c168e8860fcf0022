// Whole stored resources changed: an attendee's answer, merges, the attendee's personal-field patch, the
// SEQUENCE backfill and its comparison form, and the end of a series.
#include <gtest/gtest.h>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/reply_text.h"
#include "caldav/ical/resource_edits.h"

namespace brimlet::caldav::ical {
namespace {

ParsedEvent reply_meeting(std::optional<std::string> rid = std::nullopt) {
  ParsedEvent e;
  e.uid = "m1";
  e.summary = "Weekly";
  e.dtstart = rid ? *rid : "2024-03-05T09:00:00Z";
  e.rrule = rid ? std::nullopt : std::optional<std::string>("FREQ=WEEKLY");
  e.recurrence_id = rid;
  e.organizer = "boss@x";
  e.attendees = {{"boss@x", {}, {}, "ACCEPTED", {}, {}}, {"me@x", {}, {}, "declined", {}, {}}};
  return e;
}

std::size_t occurrences_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReplyText, AnswerOfAnAttendeeForTheMasterAndItsExceptions) {
  std::vector<std::pair<ParsedEvent, Alarms>> exceptions = {{reply_meeting("2024-03-12T09:00:00Z"), std::nullopt},
                                                            {reply_meeting(), std::nullopt}};  // no recurrence id: skipped
  auto text = to_ical_reply_vcalendar(reply_meeting(), std::vector<std::int64_t>{-600}, exceptions, "ME@X",
                                      " Sorry, late; see you\n ", std::nullopt, std::nullopt);
  ASSERT_TRUE(text) << text.error().debug();
  EXPECT_EQ(occurrences_of(*text, "BEGIN:VEVENT"), 2u);
  EXPECT_EQ(occurrences_of(*text, "TRANSP:TRANSPARENT\r\n"), 2u);  // declined: free time
  EXPECT_EQ(occurrences_of(*text, "COMMENT:Sorry\\, late\\; see you\r\nEND:VEVENT"), 1u) << *text;
  EXPECT_EQ(occurrences_of(*text, "TRIGGER:-PT10M"), 1u);
  auto back = parse_calendar_resource(*text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].recurrence_id, "2024-03-12T09:00:00Z");

  auto stranger = to_ical_reply_vcalendar(reply_meeting(), std::nullopt, {}, "boss@X.org", std::nullopt, std::nullopt,
                                          std::nullopt);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), (IcalError{IcalError::Kind::AttendeeNotFound, "boss@X.org"}));
  EXPECT_EQ(stranger.error().debug(), "AttendeeNotFound(\"boss@X.org\")");

  ParsedEvent broken = reply_meeting();
  broken.dtstart = "";
  auto empty = to_ical_reply_vcalendar(broken, std::nullopt, {}, "me@x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (IcalError{IcalError::Kind::EmptyVevent, "master uid=m1 dtstart="}));
  std::vector<std::pair<ParsedEvent, Alarms>> bad_exception = {{reply_meeting("2024-03-12T09:00:00Z"), std::nullopt}};
  bad_exception[0].first.dtstart = "never";
  auto failed = to_ical_reply_vcalendar(reply_meeting(), std::nullopt, bad_exception, "me@x", std::nullopt, std::nullopt,
                                        std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exception uid=m1 recurrence_id=2024-03-12T09:00:00Z dtstart=never");
}

TEST(ReplyText, AcceptedKeepsTheEventsOwnTransparencyAndBlanksAddNoComment) {
  ParsedEvent e = reply_meeting();
  e.attendees[1].partstat = "ACCEPTED";
  EXPECT_NE(build_reply_vevent_ics(e, std::nullopt, std::nullopt, "me@x", "  \n ", std::nullopt, std::nullopt)
                .find("TRANSP:OPAQUE\r\n"),
            std::string::npos);
  e.transp = "TRANSPARENT";
  const auto text = build_reply_vevent_ics(e, std::nullopt, std::nullopt, "me@x", "  ", std::nullopt, std::nullopt);
  EXPECT_NE(text.find("TRANSP:TRANSPARENT\r\n"), std::string::npos);
  EXPECT_EQ(text.find("COMMENT"), std::string::npos);
  // Without an organizer of its own the fallback is written.
  e.organizer.reset();
  EXPECT_NE(build_reply_vevent_ics(e, std::nullopt, std::nullopt, "me@x", std::nullopt,
                                   CalendarAddress{"fallback@x", {}}, std::nullopt)
                .find("ORGANIZER:mailto:fallback@x"),
            std::string::npos);
}

TEST(Merge, LastCopyWinsAtItsFirstPlace) {
  const std::string m = "BEGIN:VEVENT\r\nUID:u\r\nSUMMARY:master\r\nDTSTART:20240305T090000Z\r\nEND:VEVENT\r\n";
  const std::string e1 = "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240312T090000Z\r\nSUMMARY:e1\r\n"
                         "DTSTART:20240312T090000Z\r\nEND:VEVENT\r\n";
  const std::string e1b = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"
                          "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240312T090000Z\r\nSUMMARY:e1 edited\r\n"
                          "SUMMARY:second summary\r\nATTENDEE:mailto:a@x\r\nATTENDEE:mailto:b@x\r\n"
                          "DTSTART:20240312T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string merged = merge_vcalendar_vevents({e1, m, e1b, "garbage without a calendar END:VEVENT"});
  EXPECT_TRUE(merged.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\n"
                                 "CALSCALE:GREGORIAN\r\nBEGIN:VEVENT\r\n"));
  EXPECT_EQ(merged.find("METHOD"), std::string::npos);
  EXPECT_EQ(merged.find("VTIMEZONE"), std::string::npos);
  auto back = parse_calendar_resource(merged);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].summary, "second summary");
  EXPECT_EQ(back[0].attendees.size(), 2u);
  EXPECT_EQ(back[1].summary, "master");
  EXPECT_EQ(merge_vcalendar_vevents({}),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nCALSCALE:GREGORIAN\r\n"
            "END:VCALENDAR\r\n");
}

TEST(PersonalPatch, OnlyTheMastersOwnFieldsChange) {
  const std::string stored =
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nRECURRENCE-ID:20240312T090000Z\nTRANSP:OPAQUE\nBEGIN:VALARM\n"
      "TRIGGER:-PT1M\nEND:VALARM\nEND:VEVENT\nBEGIN:VEVENT\nUID:u\nDESCRIPTION:folded\n  as stored\nTRANSP:OPAQUE\n"
      "BEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\n\n\n";
  struct Case {
    const char* why;
    std::optional<std::string> transp, color;
    Alarms alarms;
    std::string master;  // the master block as patched
  };
  const Case cases[] = {
      {"transp replaced", "TRANSPARENT", {}, {},
       "BEGIN:VEVENT\r\nUID:u\r\nDESCRIPTION:folded\r\n  as stored\r\nTRANSP:TRANSPARENT\r\nBEGIN:VALARM\r\n"
       "TRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"color added last, alarms replaced", {}, "#abcdef", std::vector<std::int64_t>{-900},
       "BEGIN:VEVENT\r\nUID:u\r\nDESCRIPTION:folded\r\n  as stored\r\nTRANSP:OPAQUE\r\nCOLOR:#abcdef\r\n"
       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"no alarms left", {}, {}, std::vector<std::int64_t>{},
       "BEGIN:VEVENT\r\nUID:u\r\nDESCRIPTION:folded\r\n  as stored\r\nTRANSP:OPAQUE\r\nEND:VEVENT\r\n"},
      {"a value with a line break stays one line", "OPAQUE\r\nATTENDEE:mailto:evil@x", {}, {},
       "BEGIN:VEVENT\r\nUID:u\r\nDESCRIPTION:folded\r\n  as stored\r\nTRANSP:OPAQUEATTENDEE:mailto:evil@x\r\n"
       "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
  };
  const std::string head = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240312T090000Z\r\n"
                           "TRANSP:OPAQUE\r\nBEGIN:VALARM\r\nTRIGGER:-PT1M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(patch_vevent_personal_fields(stored, c.transp, c.color, c.alarms), head + c.master + "END:VCALENDAR\r\n");
  }
  EXPECT_EQ(patch_vevent_personal_fields("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "X", {}, {}), std::nullopt);
  EXPECT_EQ(patch_vevent_personal_fields("\r\n\r\n", "X", {}, {}), std::nullopt);
}

TEST(SequenceBackfill, AddsWhereMissingAndComparesWhatMatters) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"BEGIN:VEVENT\r\nUID:a\r\nBEGIN:VALARM\r\nSEQUENCE:4\r\nEND:VALARM\r\nEND:VEVENT\r\n",
       "BEGIN:VEVENT\r\nUID:a\r\nBEGIN:VALARM\r\nSEQUENCE:4\r\nEND:VALARM\r\nSEQUENCE:0\r\nEND:VEVENT\r\n"},
      {"BEGIN:VEVENT\nUID:a\nEND:VEVENT\n", "BEGIN:VEVENT\nUID:a\nSEQUENCE:0\nEND:VEVENT\n"},
      {"BEGIN:VEVENT\nUID:a\nEND:VEVENT", "BEGIN:VEVENT\nUID:a\nSEQUENCE:0\r\nEND:VEVENT"},
      {"BEGIN:VEVENT\r\nsequence;X=1:2\r\nEND:VEVENT\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(add_missing_sequence(c.in), c.out);
  }
  const std::string a =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTAMP:1\r\nSEQUENCE:1\r\nSUMMARY:x\r\n"
      "ATTENDEE;CN=\"A;SCHEDULE-STATUS=9\";SCHEDULE-STATUS=1.2:mailto:a@x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string b =
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nATTENDEE;CN=\"A;SCHEDULE-STATUS=9\":mai\n lto:a@x\nLAST-MODIFIED:2\nSUMMARY:x\n"
      "DTSTAMP:3\nEND:VEVENT\nEND:VCALENDAR\n";
  EXPECT_EQ(normalize_for_backfill_compare(a), normalize_for_backfill_compare(b));
  EXPECT_NE(normalize_for_backfill_compare(a),
            normalize_for_backfill_compare("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:y\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
  EXPECT_EQ(property_name_upper(" dtStart;TZID=x:1"), "DTSTART");
}

TEST(SeriesEnd, UntilValuesAndRruleEdits) {
  using namespace std::chrono;
  EXPECT_EQ(split_until_value(false, sys_days{2024y / 3 / 5} + hours{9}), "20240305T085959Z");
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    const auto z = calendar::tz::find(zone);
    ASSERT_TRUE(z);
    calendar::tz::set_local_zone(z);
    const auto local = [&](int d, int h) {
      return *calendar::tz::resolve(*z, calendar::tz::Wall{local_days{2024y / 3 / d}.time_since_epoch()} + hours{h})
                  .earliest();
    };
    EXPECT_EQ(split_until_value(true, local(5, 0)), "20240304");
    EXPECT_EQ(split_until_value(true, local(4, 13)), "20240304");
    EXPECT_EQ(split_until_value(true, local(4, 11)), "20240303");
  }
  calendar::tz::set_local_zone(std::nullopt);
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO", "20240304T235959Z", "RRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20240304T235959Z"},
      {"FREQ=DAILY;until=20230101", "20240101", "FREQ=DAILY;UNTIL=20240101"},
      {"", "20240101", "UNTIL=20240101"},
      {"FREQ=DAILY;;X", "20240101", "FREQ=DAILY;X;UNTIL=20240101"},
  };
  for (const auto& [rule, until, out] : cases) EXPECT_EQ(set_rrule_until(rule, until), out) << rule;
}

}  // namespace
}  // namespace brimlet::caldav::ical

// Events written field by field into the resource text that is stored and PUT.
#include <gtest/gtest.h>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/vevent_writer.h"
#include "unit/caldav/unstamped_text.h"

namespace brimlet::caldav::ical {
namespace {

// A timed event in a named zone with no end. Tests that replace only the start still carry
// Asia/Seoul, so a case that needs no zone must clear `time_zone` itself.
EventFields base_event() {
  EventFields e;
  e.uid = "u1";
  e.summary = "Sync";
  e.dtstart = "2024-03-05T09:00:00";
  e.time_zone = "Asia/Seoul";
  return e;
}

// Fixes the order of the written lines: properties sorted by name, then ATTACH, ATTENDEE and the
// alarms. Parameters within a line are sorted by name as well.
TEST(VeventWriter, AMasterInItsExactForm) {
  EventFields e = base_event();
  e.dtend = "2024-03-05T10:00:00";
  e.location = "Room";
  e.description = "Bring notes";
  e.rrule = "FREQ=WEEKLY;BYDAY=TU";
  e.exdate = "20240312T090000";
  // The status is written in upper case, whereas the `transp` value below keeps the case it was
  // given.
  e.status = "tentative";
  e.color = "#112233";
  e.transp = "transparent";
  e.classification = "PRIVATE";
  e.sequence = -1;
  // Seconds relative to the start, negative for before it: -900 becomes -PT15M.
  e.alarms = std::vector<std::int64_t>{-900, 0};
  // A name holding a semicolon is quoted, since a bare one would end the parameter. Without a
  // name, CN falls back to the part before the "@", giving "lee"; "@nolocal" has nothing there and
  // gets no CN.
  e.attendees = std::vector<ParsedAttendee>{{"kim@x", "Kim; Lee", "REQ-PARTICIPANT", "NEEDS-ACTION", {}, true},
                                            {"lee@x", {}, {}, {}, {}, {}},
                                            {"@nolocal", {}, {}, {}, {}, {}}};
  // An address that already has a MAILTO prefix is not given a second one. The author's address is
  // written without any prefix.
  e.organizer = CalendarAddress{"MAILTO:boss@x", "Boss"};
  e.author = CalendarAddress{"me@x", "Me"};
  e.attachments = std::vector<ParsedAttachment>{{"m1", "a.pdf", 12, "application/pdf", "https://f/a"},
                                                {"m2", "skipped", {}, {}, ""}};
  const std::string text = to_ical_vevent_with_attachments(e);
  // Checked before the zone blocks are cut out below, because the full comparison can no longer
  // show that the block was there.
  EXPECT_NE(text.find("CALSCALE:GREGORIAN\r\nBEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\n"), std::string::npos) << text;
  // The ATTACH line and the first ATTENDEE line break after exactly 75 bytes, and the blank that
  // opens the next line belongs to the fold, not to the value.
  EXPECT_EQ(test::unstamped(test::without_zones(text)),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nCALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\n"
            "CLASS:PRIVATE\r\nCOLOR:#112233\r\nDESCRIPTION:Bring notes\r\n"
            "DTEND;TZID=Asia/Seoul:20240305T100000\r\nDTSTART;TZID=Asia/Seoul:20240305T090000\r\n"
            "EXDATE;TZID=Asia/Seoul:20240312T090000\r\nLOCATION:Room\r\nORGANIZER;CN=Boss:MAILTO:boss@x\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=TU\r\nSEQUENCE:-1\r\nSTATUS:TENTATIVE\r\nSUMMARY:Sync\r\nTRANSP:transparent\r\n"
            "UID:u1\r\nX-NI-AUTHOR;CN=Me:me@x\r\n"
            "ATTACH;FILENAME=a.pdf;FMTTYPE=application/pdf;MANAGED-ID=m1;SIZE=12:https:/\r\n /f/a\r\n"
            "ATTENDEE;CN=\"Kim; Lee\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE\r\n :mailto:kim@x\r\n"
            "ATTENDEE;CN=lee:mailto:lee@x\r\nATTENDEE:mailto:@nolocal\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:PT0M\r\nEND:VALARM\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(VeventWriter, DatesTimesAndDefaults) {
  struct Case {
    const char* why;
    std::string dtstart;
    std::optional<std::string> dtend, zone, duration;
    bool all_day;
    std::vector<std::string> present, absent;
  };
  // DTEND is exclusive for all-day events, so an end on the start day is moved one day on:
  // 2024-03-05 gives 20240306. An end that is already later is written unchanged.
  const Case cases[] = {
      {"all-day same day", "2024-03-05", "2024-03-05", {}, {}, true,
       {"DTSTART;VALUE=DATE:20240305\r\n", "DTEND;VALUE=DATE:20240306\r\n"}, {}},
      {"all-day later end", "2024-03-05", "2024-03-07", {}, {}, true, {"DTEND;VALUE=DATE:20240307\r\n"}, {}},
      {"UTC start ignores the zone", "2024-03-05T00:00:00Z", {}, "Asia/Seoul", {}, false,
       {"DTSTART:20240305T000000Z\r\n"}, {"TZID"}},
      {"floating", "2024-03-05T09:00:00", {}, {}, {}, false, {"DTSTART:20240305T090000\r\n"}, {"TZID"}},
      {"duration wins over the end", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", {}, "PT1H", false,
       {"DURATION:PT1H\r\n"}, {"DTEND"}},
      {"unreadable end is left out", "2024-03-05T09:00:00Z", "later", {}, {}, false, {"DTSTART:"}, {"DTEND"}},
      {"defaults", "2024-03-05T09:00:00Z", {}, {}, {}, false, {"STATUS:CONFIRMED\r\n", "TRANSP:OPAQUE\r\n"},
       {"ORGANIZER", "BEGIN:VALARM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EventFields e = base_event();
    e.dtstart = c.dtstart;
    e.dtend = c.dtend;
    e.time_zone = c.zone;
    e.duration = c.duration;
    e.all_day = c.all_day;
    e.alarms = std::vector<std::int64_t>{};
    e.organizer = CalendarAddress{"boss@x", {}};  // no attendees: no ORGANIZER
    const std::string text = to_ical_vevent_with_attachments(e);
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    // The whole text is searched, so a missing "TZID" also shows that no VTIMEZONE block was
    // written.
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(VeventWriter, AnUnreadableStartWritesNothing) {
  // Both writers report an unreadable start by returning an empty text, so a caller has to check
  // for that before storing or sending the result.
  for (const char* start : {"", "   ", "2024-13-45T09:00:00", "soon"}) {
    SCOPED_TRACE(start);
    EventFields e = base_event();
    e.dtstart = start;
    EXPECT_EQ(to_ical_vevent_with_attachments(e), "");
    EXPECT_EQ(to_ical_vevent_exception(e, "2024-03-05", std::nullopt), "");
  }
  // The result is an error message, or nothing when the start is usable. Blanks around a date are
  // accepted, while blanks alone count as empty rather than as unreadable.
  EXPECT_EQ(validate_dtstart("   ", false), "dtstart 가 empty");
  EXPECT_EQ(validate_dtstart("2024-13-45", true), "dtstart parse 불가");
  EXPECT_EQ(validate_dtstart(" 2024-03-05 ", true), std::nullopt);
}

TEST(VeventWriter, ExceptionRecurrenceIdPlaces) {
  struct Case {
    const char* rid;
    std::optional<std::string> zone;
    const char* line;
    bool after_attendees;
  };
  // The form of the id decides its place: a date or a zoned time comes after the attendees, a UTC
  // time before them among the sorted properties.
  const Case cases[] = {
      {"2024-03-05", {}, "RECURRENCE-ID;VALUE=DATE:20240305\r\n", true},
      {"2024-03-05T09:00:00", "Europe/Berlin", "RECURRENCE-ID;TZID=Europe/Berlin:20240305T090000\r\n", true},
      {"2024-03-05T09:00:00Z", {}, "RECURRENCE-ID:20240305T090000Z\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    EventFields e = base_event();
    e.rrule = "FREQ=DAILY";  // an exception carries no RRULE, EXDATE or ATTACH
    e.exdate = "20240101T000000";
    e.attachments = std::vector<ParsedAttachment>{{{}, {}, {}, {}, "https://f"}};
    e.attendees = std::vector<ParsedAttendee>{{"kim@x", {}, {}, {}, {}, {}}};
    // ORGANIZER is written only when there are attendees, so both are set here to give the
    // position checks their landmarks.
    e.organizer = CalendarAddress{"boss@x", {}};
    // The zone blocks must go first, since they can hold RRULE lines of their own, which the
    // search for "RRULE" below would find.
    const std::string text = test::without_zones(to_ical_vevent_exception(e, c.rid, c.zone));
    const auto at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(at > text.find("ATTENDEE"), c.after_attendees);
    if (!c.after_attendees) {
      EXPECT_TRUE(at > text.find("ORGANIZER") && at < text.find("SEQUENCE") + text.find("STATUS")) << text;
    }
    for (const char* gone : {"RRULE", "EXDATE", "ATTACH"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

TEST(VeventWriter, TriggerDurations) {
  // Units that are zero are left out, except that zero itself becomes PT0M, and hours are not
  // turned into days: 86400 gives PT24H. INT64_MIN has no positive counterpart in 64 signed bits,
  // so its size cannot be had by plain negation; 9223372036854775808 seconds are 2562047788015215
  // hours and 1808 seconds, hence 30M8S.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-900, "-PT15M"}, {-5400, "-PT1H30M"}, {-90, "-PT1M30S"}, {3600, "PT1H"},
      {0, "PT0M"},      {86400, "PT24H"},    {59, "PT59S"},     {INT64_MIN, "-PT2562047788015215H30M8S"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(seconds_to_ical_trigger(seconds), text) << seconds;
}

TEST(VeventWriter, EscapedFoldedAndReadBackFieldForField) {
  EventFields e = base_event();
  std::string korean;
  // Adds three bytes each round, 120 in all, so the summary has to be folded within a run of
  // multi-byte characters and still read back unchanged.
  for (int i = 0; i < 40; ++i) korean += "\xED\x9A\x8C";
  // The comma, semicolon and line break need escaping in a text value; the color below keeps its
  // comma bare.
  e.summary = korean + ", a; b\nc";
  e.description = std::string(200, 'd');
  e.color = "red,blue";
  e.attendees = std::vector<ParsedAttendee>{{"kim@x", "Kim, Lee", {}, "ACCEPTED", {}, false}};
  e.organizer = CalendarAddress{"boss@x", "Boss"};
  const std::string text = to_ical_vevent_with_attachments(e);
  EXPECT_NE(text.find("COLOR:red,blue\r\n"), std::string::npos);
  EXPECT_NE(text.find("CN=Kim, Lee;"), std::string::npos) << text;  // a bare comma is not quoted
  // Measures each line without its CRLF. The limit counts bytes, not characters, and includes the
  // blank that opens a continuation.
  for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 75u);
  auto back = parse_vevent(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->summary, e.summary);
  EXPECT_EQ(back->description, e.description);
  // The name comes back whole although its comma was written unquoted, and the role that was never
  // set stays unset instead of gaining a default.
  EXPECT_EQ(back->attendees.at(0), (ParsedAttendee{"kim@x", "Kim, Lee", {}, "ACCEPTED", {}, false}));
  // The start was written in compact form with a TZID; it returns in the dashed form, with the
  // zone in a field of its own.
  EXPECT_EQ(back->dtstart, "2024-03-05T09:00:00");
  EXPECT_EQ(back->event_timezone, "Asia/Seoul");
}

}  // namespace
}  // namespace brimlet::caldav::ical

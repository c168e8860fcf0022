// Calendar resources read into event records: times and their frames, duplicates, attendees, attachments, and
// the small readers the invitation code uses.
#include <gtest/gtest.h>

#include <algorithm>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/event_times.h"
#include "caldav/ical/invitation_label.h"
#include "calendar/recur_text/parse.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {
namespace {

std::string resource_of(std::string_view body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}
std::string vevent_of(std::string_view lines) { return "BEGIN:VEVENT\r\n" + std::string(lines) + "END:VEVENT\r\n"; }

// Each case runs with the computer in three zones: none of these readings may depend on it.
class EventReader : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { calendar::tz::set_local_zone(calendar::tz::find(GetParam())); }
  void TearDown() override { calendar::tz::set_local_zone(std::nullopt); }
};

TEST_P(EventReader, StartAndEndFrames) {
  struct Case {
    const char* lines;
    const char* dtstart;
    std::optional<std::string> dtend, end_tz, start_tz;
    bool all_day;
  };
  const Case cases[] = {
      {"DTSTART;VALUE=DATE:20240305\r\nDTEND;VALUE=DATE:20240306\r\n", "2024-03-05", "2024-03-06", {}, {}, true},
      {"DTSTART;TZID=Europe/Berlin:20240305T093000\r\n", "2024-03-05T09:30:00", {}, {}, "Europe/Berlin", false},
      {"DTSTART:20240305T093000Z\r\nDTEND:20240305T103000Z\r\n", "2024-03-05T09:30:00Z", "2024-03-05T10:30:00Z", {}, {},
       false},
      // UTC start, end in Seoul: the end as a UTC instant, its zone kept apart.
      {"DTSTART:20240305T000000Z\r\nDTEND;TZID=Asia/Seoul:20240305T180000\r\n", "2024-03-05T00:00:00Z",
       "2024-03-05T09:00:00Z", "Asia/Seoul", {}, false},
      // Berlin start, Seoul end: the end as Berlin wall time.
      {"DTSTART;TZID=Europe/Berlin:20240305T090000\r\nDTEND;TZID=Asia/Seoul:20240305T180000\r\n",
       "2024-03-05T09:00:00", "2024-03-05T10:00:00", "Asia/Seoul", "Europe/Berlin", false},
      {"DTSTART;TZID=Europe/Berlin:20240305T090000\r\nDTEND;TZID=Mars/Olympus:20240305T180000\r\n",
       "2024-03-05T09:00:00", "2024-03-05T18:00:00", {}, "Europe/Berlin", false},
      // zoned start, UTC end: the end shown in the start's zone
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\nDTEND:20240305T010000Z\r\n", "2024-03-05T09:00:00",
       "2024-03-05T10:00:00", {}, "Asia/Seoul", false},
      // an end inside the spring-forward gap of its zone keeps its own text
      {"DTSTART:20240310T080000Z\r\nDTEND;TZID=America/Los_Angeles:20240310T023000\r\n", "2024-03-10T08:00:00Z",
       "2024-03-10T02:30:00", {}, {}, false},
      // a floating start does not convert a zoned end
      {"DTSTART:20240305T090000\r\nDTEND;TZID=Asia/Seoul:20240305T180000\r\n", "2024-03-05T09:00:00",
       "2024-03-05T18:00:00", {}, {}, false},
      // same TZID text: the wall time as written
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\nDTEND;TZID=Asia/Seoul:20240305T100000\r\n",
       "2024-03-05T09:00:00", "2024-03-05T10:00:00", {}, "Asia/Seoul", false},
      // another spelling of the same zone: the wall time as written, no second zone
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\nDTEND;TZID=Korea Standard Time:20240305T100000\r\n",
       "2024-03-05T09:00:00", "2024-03-05T10:00:00", {}, "Asia/Seoul", false},
      // no DTEND: the end from DURATION
      {"DTSTART:20240305T090000Z\r\nDURATION:PT1H\r\n", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto ev = parse_vevent(vevent_of(std::string("UID:x\r\n") + c.lines));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->dtstart, c.dtstart);
    EXPECT_EQ(ev->dtend, c.dtend);
    EXPECT_EQ(ev->event_end_timezone, c.end_tz);
    EXPECT_EQ(ev->event_timezone, c.start_tz);
    EXPECT_EQ(ev->all_day, c.all_day);
  }
}

TEST_P(EventReader, DuplicatesMastersAndExceptions) {
  const auto text = resource_of(vevent_of("UID:a\r\nSEQUENCE:1\r\nSUMMARY:old\r\nDTSTART:20240305T090000Z\r\n") +
                        vevent_of("UID:a\r\nSEQUENCE:2\r\nSUMMARY:new\r\nDTSTART:20240305T090000Z\r\n") +
                        vevent_of("UID:a\r\nSEQUENCE:2\r\nSUMMARY:tie loses\r\nDTSTART:20240305T090000Z\r\n") +
                        vevent_of("UID:a\r\nRECURRENCE-ID:20240306T090000Z\r\nDTSTART:20240306T100000Z\r\n") +
                        vevent_of("UID:a\r\nRECURRENCE-ID;VALUE=DATE:20240307\r\nDTSTART:20240307T100000Z\r\n") +
                        vevent_of("UID:b\r\nSUMMARY:no start\r\n") + "BEGIN:VTODO\r\nUID:t\r\nDTSTART:20240101\r\nEND:VTODO\r\n");
  auto events = parse_calendar_resource(text);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].summary, "new");
  EXPECT_EQ(events[1].recurrence_id, "2024-03-06T09:00:00Z");
  EXPECT_EQ(events[2].recurrence_id, "2024-03-07");
  // One VEVENT without a start and nothing else: no records.
  EXPECT_TRUE(parse_calendar_resource(resource_of(vevent_of("UID:b\r\n"))).empty());
  EXPECT_TRUE(parse_calendar_resource(resource_of(vevent_of("UID:b\r\nDTSTART:nonsense\r\n"))).empty());
  // A bare VEVENT is wrapped.
  EXPECT_EQ(parse_calendar_resource(vevent_of("UID:c\r\nDTSTART:20240305T090000Z\r\n")).size(), 1u);
  // A broken resource gives nothing rather than part of itself.
  EXPECT_TRUE(parse_calendar_resource("BEGIN:VCALENDAR\r\n" + vevent_of("UID:c\r\nDTSTART:20240305T090000Z\r\n") +
                                      "BEGIN:VEVENT\r\nUID:d\r\nDTSTART:20240305T090000Z\r\n")
                  .empty());
}

// A RECURRENCE-ID written that does not read makes the resource one the pull cannot take (the feed's reading keys
// its VEVENT as a master, as before); one that reads as a DTSTART of the same form would does not. Each value is
// checked as a DTSTART too: the two follow one rule.
TEST_P(EventReader, AnOccurrenceIdThatDoesNotReadIsCountedAsAStartWouldBe) {
  const std::pair<const char*, bool> cases[] = {
      {":2027020", false},                              // a date cut short
      {":20270206T0900", false},                        // a time cut short
      {":20270206T090000ZZ", false},
      {":", false},                                     // written, empty
      {":20270230T090000Z", false},                     // no such day
      {":20270206T250000Z", false},                     // no such hour
      {";VALUE=DATE:20270206T090000", false},           // a date-time where a date is said
      {";TZID=Europe/Berlin:2027-02-06T09:00:00", false},  // the separated form is not iCalendar's
      {";TZID=Europe/Berlin:20270206T090000", true},
      {";TZID=Mars/Olympus:20270206T090000", true},     // an unknown zone: the wall time
      {";TZID=:20270206T090000", true},                 // an empty zone: floating
      {";VALUE=DATE:20270206", true},
      {": 20270206T090000Z ", true},
  };
  const std::string master = vevent_of("UID:d\r\nDTSTART:20270204T090000Z\r\nRRULE:FREQ=DAILY;COUNT=10\r\n");
  for (const auto& [value, readable] : cases) {
    SCOPED_TRACE(value);
    for (const char* sequence : {"0", "2"}) {
      const auto text = resource_of(master + vevent_of(std::string("UID:d\r\nSEQUENCE:") + sequence +
                                                       "\r\nRECURRENCE-ID" + value + "\r\nDTSTART:20270206T140000Z\r\n"));
      const auto reading = read_resource_events(text);
      EXPECT_EQ(reading.unreadable, readable ? 0u : 1u);
      EXPECT_EQ(reading.events, parse_calendar_resource(text));
      const auto masters = std::count_if(reading.events.begin(), reading.events.end(),
                                         [](const ParsedEvent& e) { return !e.recurrence_id; });
      EXPECT_EQ(masters, 1) << "the feed's reading keeps one master";
    }
    const auto as_start = read_resource_events(resource_of(vevent_of(std::string("UID:s\r\nDTSTART") + value + "\r\n")));
    EXPECT_EQ(as_start.unreadable, readable ? 0u : 1u) << "read otherwise as a DTSTART";
  }
  // No RECURRENCE-ID is a master, not an unreadable one.
  EXPECT_EQ(read_resource_events(resource_of(master)).unreadable, 0u);
}

TEST_P(EventReader, PeopleAttachmentsAndPlainFields) {
  auto ev = parse_vevent(resource_of(vevent_of(
      "UID:u\r\nDTSTART:20240305T090000Z\r\nSUMMARY:Plan\\, then\\; go\\nnow\r\n"
      "ORGANIZER;CN=Boss:MAILTO: boss@x \r\n"
      "ATTENDEE;CN=\"Kim; Lee\";ROLE=REQ-PARTICIPANT;PARTSTAT=accepted;CUTYPE=INDIVIDUAL;RSVP=true:mailto:kim@x\r\n"
      "ATTENDEE;RSVP=FALSE:Mailto:mixed@x\r\nATTENDEE:mailto:\r\n"
      "X-NI-AUTHOR;CN=Me:mailto:me@x\r\n"
      "ATTACH;MANAGED-ID=m1;FILENAME=a.pdf;SIZE= 12 ;FMTTYPE=application/pdf: https://f/a \r\n"
      "ATTACH;X-APPLE-FILENAME=b.txt;SIZE=12kb:\r\n"
      "EXDATE:20240306T090000Z\r\nEXDATE:20240307T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "STATUS:tentative\r\nTRANSP:transparent\r\nCLASS:private\r\nCOLOR:#ff0000\r\n")));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->summary, "Plan, then; go\nnow");
  EXPECT_EQ(ev->organizer, "boss@x");
  EXPECT_EQ(ev->organizer_cn, "Boss");
  ASSERT_EQ(ev->attendees.size(), 2u);
  EXPECT_EQ(ev->attendees[0], (ParsedAttendee{"kim@x", "Kim; Lee", "REQ-PARTICIPANT", "accepted", "INDIVIDUAL", true}));
  EXPECT_EQ(ev->attendees[1].email, "Mailto:mixed@x");  // only the two exact spellings are removed
  EXPECT_EQ(ev->attendees[1].rsvp, false);
  EXPECT_EQ(ev->ni_author, (CalendarAddress{"me@x", "Me"}));
  ASSERT_EQ(ev->attachments.size(), 2u);
  EXPECT_EQ(ev->attachments[0], (ParsedAttachment{"m1", "a.pdf", 12, "application/pdf", "https://f/a"}));
  EXPECT_EQ(ev->attachments[1], (ParsedAttachment{std::nullopt, "b.txt", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(ev->exdate, "20240306T090000Z,20240307T090000Z");
  EXPECT_EQ(ev->rrule, "FREQ=DAILY;COUNT=5");
  EXPECT_EQ(ev->status, "tentative");
  EXPECT_EQ(ev->transp, "transparent");
  EXPECT_EQ(ev->classification, "private");
  EXPECT_EQ(ev->color, "#ff0000");
  // No UID: a fresh lower-case v4 UUID.
  auto anonymous = parse_vevent(vevent_of("DTSTART:20240305T090000Z\r\n"));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->uid.size(), 36u);
  EXPECT_EQ(anonymous->uid[14], '4');
}

// RDATEs framed as the start is keep the joined form every row had; one framed otherwise (a zone of its own,
// floating beside a zoned or UTC start) puts each RDATE on a line of its own, its zone kept.
TEST_P(EventReader, RdatesKeepTheFrameTheyWereWrittenIn) {
  const struct {
    const char* lines;
    const char* rdate;
  } cases[] = {
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\nRDATE;TZID=Asia/Seoul:20240306T090000\r\nRDATE:20240307T000000Z\r\n",
       "20240306T090000,20240307T000000Z"},
      {"DTSTART:20240305T090000\r\nRDATE:20240306T090000,20240307T090000Z\r\n", "20240306T090000,20240307T090000Z"},
      {"DTSTART;VALUE=DATE:20240305\r\nRDATE;VALUE=DATE:20240306\r\n", "20240306"},
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\nRDATE;TZID=America/Los_Angeles:20240306T090000,20240307T090000\r\n"
       "RDATE:20240308T000000Z\r\n",
       "RDATE;TZID=America/Los_Angeles:20240306T090000,20240307T090000\nRDATE:20240308T000000Z"},
      {"DTSTART:20240305T090000Z\r\nRDATE:20240306T090000\r\n", "RDATE:20240306T090000"},
      {"DTSTART;TZID=Asia/Seoul:20240305T090000\r\n"
       "RDATE;VALUE=PERIOD;TZID=\"(UTC-08:00) Pacific Standard Time\":20240306T090000/PT1H\r\n",
       "RDATE;VALUE=PERIOD;TZID=\"(UTC-08:00) Pacific Standard Time\":20240306T090000/PT1H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto ev = parse_vevent(resource_of(vevent_of(std::string("UID:u\r\n") + c.lines)));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->rdate, c.rdate);
  }
}

TEST_P(EventReader, SequenceValues) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"7", 7}, {"+5", 5}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {" 5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"5x", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto ev = parse_vevent(vevent_of(std::string("DTSTART:20240305T090000Z\r\nSEQUENCE:") + text + "\r\n"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->sequence, expected);
  }
}

TEST_P(EventReader, AllDayUntilTakesTheZoneTheResourceHintsAt) {
  const std::string series = "UID:s\r\nDTSTART;VALUE=DATE:20240301\r\nRRULE:FREQ=DAILY;UNTIL=20240309T150000Z\r\n";
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0900\r\n"
                           "TZOFFSETTO:+0900\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string other = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n";
  auto one = parse_calendar_resource(resource_of(zone + vevent_of(series)));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].rrule, "FREQ=DAILY;UNTIL=20240310");  // 00:00 on the 10th in Seoul
  auto two = parse_calendar_resource(resource_of(zone + other + vevent_of(series)));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].rrule, "FREQ=DAILY;UNTIL=20240309T150000Z");
}

TEST_P(EventReader, TimeReaders) {
  EXPECT_EQ(ical_datetime_to_epoch_ms("1970-01-02", std::nullopt, true), 86400000);
  EXPECT_EQ(ical_datetime_to_epoch_ms("2024-03-05T09:30:00", std::string("Asia/Seoul"), false), 1709598600000);
  EXPECT_EQ(ical_datetime_to_epoch_ms("2024-03-05T00:30:00Z", std::string("Asia/Seoul"), false), 1709598600000);
  EXPECT_EQ(ical_datetime_to_epoch_ms("garbage", std::nullopt, false), std::nullopt);
  using namespace std::chrono;
  EXPECT_EQ(all_day_exclusive_end("2024-03-05", "2024-03-05"), year_month_day{2024y / 3 / 6});
  EXPECT_EQ(all_day_exclusive_end("2024-03-05", "2024-03-01"), year_month_day{2024y / 3 / 6});
  EXPECT_EQ(all_day_exclusive_end("2024-03-05", "2024-03-07"), std::nullopt);
  EXPECT_EQ(all_day_exclusive_end("x", "2024-03-07"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Zones, EventReader, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

// A zone known only from the resource's own VTIMEZONE becomes a zone of that TZID once the resource is read, so the
// event's time converts in its rules; a TZID of the database keeps the database's rules whatever the block says.
TEST(EventReaderZones, AResourcesOwnZoneIsReadInItsRules) {
  const auto zone = [](const char* tzid, const char* standard) {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:") + tzid + "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n" +
           "TZOFFSETFROM:" + standard + "\r\nTZOFFSETTO:" + standard + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  const std::string text =
      resource_of(zone("Reader Own Zone", "-0330") + zone("Asia/Tokyo", "+0100") +
                  vevent_of("UID:own\r\nDTSTART;TZID=Reader Own Zone:20310617T233000\r\n"
                            "DTEND;TZID=Reader Own Zone:20310618T003000\r\n"));
  EXPECT_FALSE(calendar::recur_text::parse::resolve_tz("Reader Own Zone"));
  const auto events = parse_calendar_resource(text);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_timezone, "Reader Own Zone");
  EXPECT_EQ(calendar::recur_text::parse::convert_to_utc(events[0].dtstart, events[0].event_timezone),
            "2031-06-18T03:00:00Z");
  EXPECT_EQ(calendar::recur_text::parse::convert_to_utc("2031-06-17T23:30:00", std::string("Asia/Tokyo")),
            "2031-06-17T14:30:00Z");
}

TEST(IcalMethod, OnlyTheHeaderCountsAndLabelsFollowTheAnswer) {
  EXPECT_EQ(parse_ical_method("BEGIN:VCALENDAR\r\nmethod:request\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n"), "REQUEST");
  EXPECT_EQ(parse_ical_method("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nMETHOD:REQUEST\r\nEND:VEVENT\r\n"), std::nullopt);
  EXPECT_EQ(parse_ical_method("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\nMETHOD:CANCEL\r\n"),
            std::nullopt);
  const std::vector<ParsedAttendee> people = {{"a@x", {}, {}, "NEEDS-ACTION", {}, {}},
                                              {"Me@X", {}, {}, "declined", {}, {}}};
  struct Case {
    const char* method;
    std::vector<ParsedAttendee> attendees;
    std::optional<std::string_view> own;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"REQUEST", {}, {}, "invited"},       {"CANCEL", {}, {}, "cancelled"},
      {"REPLY", {}, {}, std::nullopt},      {"REPLY", people, "me@x", "declined"},
      {"REPLY", people, {}, std::nullopt},  // the first attendee still needs to act
      {"COUNTER", people, "me@x", "declined"}, {"PUBLISH", people, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(invite_type_label(c.method, c.attendees, c.own), c.label);
  }
}

}  // namespace
}  // namespace brimlet::caldav::ical

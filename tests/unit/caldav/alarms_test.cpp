#include "caldav/ical/alarms.h"

#include <gtest/gtest.h>

#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {
namespace {

using namespace std::chrono;

calendar::tz::Instant alarm_utc(int y, unsigned m, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

TEST(DurationTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"-PT15M", -900},       {"P1DT2H", 93600},    {"-p1w", -604800},         {"PT1H30M", 5400},
      {"+PT5M", 300},         {"P1DT", 86400},      {"PT0S", 0},               {" -PT10M ", -600},
      {"PT15", std::nullopt}, {"P1Y", std::nullopt}, {"PT", std::nullopt},      {"P", std::nullopt},
      {"-P", std::nullopt},   {"", std::nullopt},    {"PTM", std::nullopt},     {"15M", std::nullopt},
      {"P99999999999999999999W", std::nullopt},     {"P9999999999999999W", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_to_seconds(c.text), c.seconds);
  }
}

constexpr const char* kSeries =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID;TZID=Asia/Seoul:20240115T090000\r\n"
    "BEGIN:VALARM\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240108T090000Z\r\n"
    "BEGIN:VALARM\r\nTRIGGER:-PT1\r\n 0M\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
    "TRIGGER:-PT99M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(EventAlarmsTest, PicksTheMasterOrTheExceptionByTheInstantItNames) {
  struct Case {
    const char* text;
    std::optional<std::string> recurrence_id;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // The folded trigger counts once unfolded, twice when written twice; the absolute one rings with one
      // occurrence of the series, not as an offset of every one; the one outside a VALARM does not count.
      {kSeries, std::nullopt, {-600, -600}},
      // The exception names 09:00 in Seoul, 00:00 UTC: the UTC digits of 09:00 name another instant.
      {kSeries, "20240115T000000Z", {-1800}},
      {kSeries, "2024-01-15T00:00:00Z", {-1800}},
      {kSeries, "2024-01-15T09:00:00Z", {}},
      {kSeries, "2024-01-16T09:00:00Z", {}},
      {"BEGIN:VEVENT\nRECURRENCE-ID:20240115T090000Z\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"begin:vevent\nbegin:valarm\ntrigger:-pt5m\nend:valarm\nend:vevent", std::nullopt, {-300}},
      // Without a start an end-related trigger cannot be placed.
      {"BEGIN:VEVENT\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT0S\nTRIGGER:P1DT2H\nEND:VALARM\nEND:VEVENT", std::nullopt, {93600}},
      // A marker is the whole line in any case; a longer or shorter line is not one.
      {"Begin:VEvent\nBEGIN:VAlarm\nTRIGGER:-PT5M\nEnd:Valarm\nEND:VEVENT", std::nullopt, {-300}},
      {"BEGIN:VEVENT\nBEGIN:VALARMS\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"BEGIN:VEVENT\nBEGIN:VALAR\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"no calendar here", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_alarm_seconds(c.text, c.recurrence_id), c.expected);
  }
  EXPECT_EQ(alarm_line_recurrence_id("RECURRENCE-ID;TZID=Asia/Seoul:20240115T090000"), "20240115T090000");
  EXPECT_EQ(alarm_line_recurrence_id("RECURRENCE-ID"), std::nullopt);
  EXPECT_EQ(alarm_line_recurrence_id("DTSTART:20240115"), std::nullopt);
}

// An end-related trigger counts from the event's end and an absolute one is its own instant; listed as offsets from
// the start they say when each rings (hand-computed from the times written).
TEST(EventAlarmsTest, EndRelatedAndAbsoluteTriggersAreOffsetsFromTheStart) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
  const std::string two_minutes = "BEGIN:VEVENT\nDTSTART:20270601T153901Z\nDTEND:20270601T154101Z\nBEGIN:VALARM\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // 15:41:01 less 60 s is 15:40:01, 60 s after the start; 5 minutes after the end is 420 s after the start.
      {"end, before", two_minutes + "TRIGGER;RELATED=END:-PT60S\nEND:VALARM\nEND:VEVENT", {60}},
      {"end, after", two_minutes + "TRIGGER;RELATED=END:PT5M\nEND:VALARM\nEND:VEVENT", {420}},
      {"start beside end", two_minutes + "TRIGGER;RELATED=START:-PT1M\nTRIGGER:PT0S\nTRIGGER;RELATED=END:PT0S\n"
                                          "END:VALARM\nEND:VEVENT", {-60, 0, 120}},
      {"absolute", two_minutes + "TRIGGER;VALUE=DATE-TIME:20270601T150901Z\nEND:VALARM\nEND:VEVENT", {-1800}},
      {"absolute without VALUE", two_minutes + "TRIGGER:20270601T160000Z\nEND:VALARM\nEND:VEVENT", {1259}},
      {"duration end",
       "BEGIN:VEVENT\nDTSTART:20270601T162429Z\nDURATION:PT30M\nBEGIN:VALARM\nTRIGGER;RELATED=END:-PT1S\n"
       "END:VALARM\nEND:VEVENT", {1799}},
      // Zoned times: 09:00 to 10:30 in Seoul.
      {"zoned end",
       "BEGIN:VEVENT\nDTSTART;TZID=Asia/Seoul:20270601T090000\nDTEND;TZID=Asia/Seoul:20270601T103000\nBEGIN:VALARM\n"
       "TRIGGER;RELATED=END:-PT15M\nTRIGGER;VALUE=DATE-TIME:20270531T235000Z\nEND:VALARM\nEND:VEVENT",
       {4500, -600}},
      // A date without an end lasts a day; a date-time without one is an instant.
      {"all-day, no end", "BEGIN:VEVENT\nDTSTART;VALUE=DATE:20270601\nBEGIN:VALARM\nTRIGGER;RELATED=END:-PT1H\n"
                          "END:VALARM\nEND:VEVENT", {82800}},
      {"instant, no end", "BEGIN:VEVENT\nDTSTART:20270601T090000Z\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT5M\n"
                          "END:VALARM\nEND:VEVENT", {300}},
      // Without a start neither can be placed; the start-related one still can.
      {"no start", "BEGIN:VEVENT\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT5M\nTRIGGER;VALUE=DATE-TIME:20270601T090000Z\n"
                   "TRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", {-300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_alarm_seconds(c.text, std::nullopt), c.expected);
  }
  const auto read = read_event_alarms(two_minutes + "TRIGGER;RELATED=END:-PT60S\nTRIGGER;VALUE=DATE-TIME:"
                                                    "20270601T150901Z\nTRIGGER:-PT2M\nEND:VALARM\nEND:VEVENT",
                                      std::nullopt);
  using Anchor = EventTrigger::Anchor;
  EXPECT_EQ(read.triggers, (std::vector<EventTrigger>{{Anchor::end, -60, {}},
                                                      {Anchor::instant, 0, alarm_utc(2027, 6, 1, 15, 9) + seconds{1}},
                                                      {Anchor::start, -120, {}}}));
  calendar::tz::set_local_zone(std::nullopt);
}

// An exception another client wrote keeps its alarms whatever form it names the occurrence in: in UTC on a New
// York series (14:00 UTC is 10:00 EDT on 2 June), in the series' zone, or in a zone the text itself defines.
TEST(EventAlarmsTest, AnExceptionIsFoundByTheOccurrenceItNames) {
  const std::string ny_master =
      "BEGIN:VEVENT\nUID:s\nDTSTART;TZID=America/New_York:20270601T100000\nRRULE:FREQ=DAILY;COUNT=5\n"
      "BEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n";
  const std::string utc_exception = "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20270602T140000Z\nDTSTART:20270602T150000Z\n"
                                    "BEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\nEND:VEVENT\n";
  const std::string zoned_exception =
      "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID;TZID=America/New_York:20270603T100000\nDTSTART:20270603T150000Z\n"
      "BEGIN:VALARM\nTRIGGER:-PT20M\nEND:VALARM\nEND:VEVENT\n";
  const std::string text = "BEGIN:VCALENDAR\n" + utc_exception + ny_master + zoned_exception + "END:VCALENDAR\n";
  struct Case {
    const char* recurrence_id;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2027-06-02T10:00:00", {-600}},  {"2027-06-02T14:00:00Z", {-600}}, {"20270602T100000", {-600}},
      {"2027-06-03T10:00:00", {-1200}}, {"2027-06-03T14:00:00Z", {-1200}},
      {"2027-06-02T14:00:00", {}},      {"2027-06-04T10:00:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recurrence_id);
    EXPECT_EQ(extract_alarm_seconds(text, std::string(c.recurrence_id)), c.expected);
  }
  EXPECT_EQ(extract_alarm_seconds(text, std::nullopt), (std::vector<std::int64_t>{-900}));

  // A zone of the text's own (-01:00 all year): 09:00 there is 10:00 UTC.
  const std::string own_zone =
      "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:Minus1\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
      "TZOFFSETFROM:-0100\nTZOFFSETTO:-0100\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:m\nDTSTART;TZID=Minus1:20270601T090000\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID:20270602T100000Z\nDTSTART:20270602T120000Z\n"
      "BEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\n";
  EXPECT_EQ(extract_alarm_seconds(own_zone, std::string("2027-06-02T09:00:00")), (std::vector<std::int64_t>{-300}));
}

TEST(TodoAlarmsTest, AnchorsTriggersOnDueOrStart) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
  struct Case {
    const char* name;
    std::string text;
    std::vector<calendar::tz::Instant> expected;
  };
  const std::string due = "BEGIN:VTODO\nDTSTART:20240114T090000Z\nDUE:20240115T090000Z\nBEGIN:VALARM\n";
  const Case cases[] = {
      {"default anchor", due + "TRIGGER:-PT15M\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 8, 45)}},
      {"related start", due + "TRIGGER;RELATED=START:-PT15M\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 14, 8, 45)}},
      {"related end", due + "TRIGGER;RELATED=END:PT0S\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"week before", due + "TRIGGER:-P1W\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 8, 9, 0)}},
      {"absolute", due + "TRIGGER;VALUE=DATE-TIME:20240115T090000Z\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"floating absolute", due + "TRIGGER:20240115T090000\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"zoned absolute taken as UTC",
       due + "TRIGGER;TZID=Asia/Seoul;VALUE=DATE-TIME:20240115T090000\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"unreadable", due + "TRIGGER:-PT15\nEND:VALARM\nEND:VTODO", {}},
      {"no due for RELATED=END", "BEGIN:VTODO\nDTSTART:20240114T090000Z\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT0S\nEND:VALARM\nEND:VTODO", {}},
      // A date is the local (here Seoul) midnight.
      {"date due", "BEGIN:VTODO\nDUE;VALUE=DATE:20240115\nBEGIN:VALARM\nTRIGGER:-PT1H\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 14, 14, 0)}},
      {"zoned start", "BEGIN:VTODO\nDTSTART;TZID=Asia/Seoul:20240115T090000\nBEGIN:VALARM\nTRIGGER;RELATED=START:PT0S\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 15, 0, 0)}},
      {"two todos", due + "TRIGGER:PT0S\nEND:VALARM\nEND:VTODO\nBEGIN:VTODO\nDUE:20240120T000000Z\nBEGIN:VALARM\nTRIGGER:PT0S\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 15, 9, 0), alarm_utc(2024, 1, 20, 0, 0)}},
      // An offset beyond any writable date gives nothing for that trigger, the others stay.
      {"far offset", due + "TRIGGER:P99999999W\nTRIGGER:PT0S\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      // 23:30 on 9999-12-31 in New York is 04:30 on 10000-01-01 UTC: no alarm counts from a due past the years
      // written, though a day before it would be a writable instant.
      {"due past 9999", "BEGIN:VTODO\nDUE;TZID=America/New_York:99991231T233000\nBEGIN:VALARM\nTRIGGER:-P1D\n"
                        "END:VALARM\nEND:VTODO", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_todo_alarm_times_in(c.text), c.expected);
  }
  calendar::tz::set_local_zone(std::nullopt);
}

// A floating due or start is the user's wall time wherever the computer is: 07:41:03 on 1 June 2027 is 07:41:03 UTC,
// 22:41:03 UTC the day before in Seoul (+09:00) and 14:41:03 UTC in Los Angeles (PDT, -07:00). A floating event's
// absolute alarm is listed from that start as well: 07:11:03 UTC is that many seconds from it.
TEST(TodoAlarmsTest, AFloatingDueIsTheLocalWallTime) {
  struct Zone {
    const char* name;
    int east_hours;
  };
  const std::string todo = "BEGIN:VTODO\nUID:t\nDUE:20270601T074103\nBEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\n"
                           "END:VTODO";
  const std::string event = "BEGIN:VEVENT\nUID:e\nDTSTART:20270601T074103\nDTEND:20270601T084103\nBEGIN:VALARM\n"
                            "TRIGGER;VALUE=DATE-TIME:20270601T071103Z\nEND:VALARM\nEND:VEVENT";
  for (const Zone zone : {Zone{"UTC", 0}, Zone{"Asia/Seoul", 9}, Zone{"America/Los_Angeles", -7}}) {
    SCOPED_TRACE(zone.name);
    calendar::tz::set_local_zone(calendar::tz::find(zone.name));
    const auto due = alarm_utc(2027, 6, 1, 7, 41) + seconds{3} - hours{zone.east_hours};
    EXPECT_EQ(extract_todo_alarm_times_in(todo), (std::vector<calendar::tz::Instant>{due - minutes{15}}));
    const std::int64_t listed = (alarm_utc(2027, 6, 1, 7, 11) + seconds{3} - due).count();
    EXPECT_EQ(extract_alarm_seconds(event, std::nullopt), (std::vector<std::int64_t>{listed}));
  }
  calendar::tz::set_local_zone(std::nullopt);
}

// A series' master lists no offset for an instant of its own (it rings with one occurrence, which the occurrence
// listing places); a single event and an exception list it from their own start.
TEST(EventAlarmsTest, AnInstantOfItsOwnIsNoOffsetOfASeriesMaster) {
  const std::string alarm = "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20270604T085520Z\nTRIGGER:-PT5M\nEND:VALARM\n";
  const std::string master = "BEGIN:VEVENT\nUID:s\nDTSTART:20270601T090000Z\nDTEND:20270601T100000Z\n"
                             "RRULE:FREQ=DAILY\n" + alarm + "END:VEVENT\n";
  const std::string exception = "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20270604T090000Z\nDTSTART:20270604T090000Z\n"
                                "DTEND:20270604T100000Z\n" + alarm + "END:VEVENT\n";
  EXPECT_EQ(extract_alarm_seconds(master, std::nullopt), (std::vector<std::int64_t>{-300}));
  EXPECT_EQ(extract_alarm_seconds(master + exception, std::nullopt), (std::vector<std::int64_t>{-300}));
  EXPECT_EQ(extract_alarm_seconds(master + exception, "20270604T090000Z"), (std::vector<std::int64_t>{-280, -300}));
  std::string single = master;
  single.erase(single.find("RRULE"), std::string("RRULE:FREQ=DAILY\n").size());
  EXPECT_EQ(extract_alarm_seconds(single, std::nullopt), (std::vector<std::int64_t>{258'920, -300}));
  // Beside another event's exception in one resource it is still a single event.
  std::string other = exception;
  other.replace(other.find("UID:s"), 5, "UID:o");
  EXPECT_EQ(extract_alarm_seconds(other + single, std::nullopt), (std::vector<std::int64_t>{258'920, -300}));
}

// A zone of the todo's own text, whatever another text defines under that name: 23:30 at -01:00 is 00:30 UTC the
// next day, the alarm 15 minutes before it 00:15.
TEST(TodoAlarmsTest, ADueInTheTextsOwnZoneIsReadInItsDefinition) {
  auto zone_block = [](const char* offset) {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:Minus1\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n") +
           "TZOFFSETFROM:" + offset + "\r\nTZOFFSETTO:" + offset + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  const std::string todo = "BEGIN:VCALENDAR\r\n" + zone_block("-0100") +
                           "BEGIN:VTODO\r\nUID:t\r\nDUE;TZID=Minus1:20270601T233000\r\nBEGIN:VALARM\r\n"
                           "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  const std::vector<calendar::tz::Instant> expected{alarm_utc(2027, 6, 2, 0, 15)};
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    calendar::tz::set_local_zone(calendar::tz::find(zone));
    EXPECT_EQ(extract_todo_alarm_times_in(todo), expected);
    // Another resource's "Minus1" at +05:00 becomes known; this todo still reads its own.
    ASSERT_TRUE(calendar::tz::adopt_vtimezone(zone_block("+0500")));
    EXPECT_EQ(extract_todo_alarm_times_in(todo), expected);
  }
  calendar::tz::set_local_zone(std::nullopt);
}

TEST(TodoAlarmsTest, AbsoluteTriggerTest) {
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER;VALUE=DATE-TIME", "-PT5M"));
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER", "20240115T090000Z"));
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER", "-"));
  EXPECT_FALSE(todo_trigger_is_absolute("TRIGGER", "-PT5M"));
  EXPECT_FALSE(todo_trigger_is_absolute("TRIGGER;RELATED=END", "p1d"));
}

}  // namespace
}  // namespace brimlet::caldav::ical

// The feed read one VEVENT at a time against the whole-calendar reader: for each text both keep the same events
// (same records, same order, the same duplicate chosen), and both refuse the same broken structures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/reader.h"
#include "subscription/vevent_stream.h"

namespace brimlet::subscription::vevent_stream {
namespace {

std::vector<caldav::ical::ParsedEvent> stream_read_all(std::string_view text) {
  std::string error;
  auto layout = scan(text, error);
  if (!layout) return {};
  std::vector<caldav::ical::ParsedEvent> out;
  for (const auto& k : pick_blocks(text, *layout)) {
    auto e = read_block(text, layout->vevents[k.block], layout->timezones);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

std::string stream_event(const std::string& uid, const std::string& extra) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20260105T003000Z\r\n" + extra + "END:VEVENT\r\n";
}

TEST(VeventStream, KeepsWhatTheWholeCalendarReaderKeeps) {
  const std::string cal = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  const std::string end = "END:VCALENDAR\r\n";
  const std::vector<std::string> texts = {
      cal + stream_event("a", "SUMMARY:A\r\n") + stream_event("b", "SUMMARY:B\r\nRRULE:FREQ=DAILY\r\n") + end,
      // Duplicates: the higher SEQUENCE wins wherever it stands, on a tie the first; order of first appearance.
      cal + stream_event("d", "SEQUENCE:1\r\nSUMMARY:old\r\n") + stream_event("e", "") + stream_event("d", "SEQUENCE:3\r\nSUMMARY:new\r\n") +
          stream_event("d", "SEQUENCE:3\r\nSUMMARY:tie\r\n") + end,
      // Overrides beside their series, an alarm inside, a folded BEGIN line, lower-case markers, LF-only lines.
      cal + stream_event("s", "RRULE:FREQ=DAILY;COUNT=3\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n") +
          "BEGIN:VEV\r\n ENT\r\nUID:s\r\nRECURRENCE-ID:20260106T003000Z\r\nDTSTART:20260106T013000Z\r\nEND:VEVENT\r\n" +
          "begin:vevent\nUID:low\nDTSTART:20260107T003000Z\nSUMMARY:fol\n ded\nend:vevent\n" + end,
      // An all-day series whose UNTIL is a UTC time, read in the one time zone the feed defines.
      cal + "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\n"
                "TZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
          "BEGIN:VEVENT\r\nUID:allday\r\nDTSTART;VALUE=DATE:20260105\r\nRRULE:FREQ=DAILY;UNTIL=20260109T150000Z\r\n"
          "END:VEVENT\r\n" + end,
      // No DTSTART: skipped. A bare VEVENT text with no calendar around it. A calendar whose END is missing.
      cal + "BEGIN:VEVENT\r\nUID:nostart\r\nEND:VEVENT\r\n" + stream_event("ok", "") + end,
      stream_event("bare", "SUMMARY:Bare\r\n"),
      cal + stream_event("open-end", ""),
      // An X- component nested far deeper than the reader reads: the event around it is kept by both.
      cal + stream_event("deep", [] {
        std::string nest;
        for (int i = 0; i < 10000; ++i) nest += "BEGIN:X-NEST\r\n";
        for (int i = 0; i < 10000; ++i) nest += "END:X-NEST\r\n";
        return nest + "SUMMARY:Deep\r\n";
      }()) + end,
      // Two calendars joined; text outside them ignored.
      "junk\r\n" + cal + stream_event("one", "") + end + "BEGIN:VEVENT\r\nUID:outside\r\nDTSTART:20260105T003000Z\r\nEND:VEVENT\r\n" +
          cal + stream_event("two", "") + end,
  };
  for (const auto& text : texts) {
    const auto whole = caldav::ical::parse_calendar_resource(text);
    ASSERT_FALSE(whole.empty()) << text;
    EXPECT_EQ(stream_read_all(text), whole) << text;
  }
}

TEST(VeventStream, RefusesTheStructuresTheReaderRefuses) {
  std::string deep = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 10000; ++i) deep += "BEGIN:X\r\n";
  deep += "END:VCALENDAR\r\n";
  for (const std::string& text : std::vector<std::string>{
           "BEGIN:VCALENDAR\r\n" + stream_event("a", "") + "BEGIN:VEVENT\r\nUID:cut\r\nDTSTART:20260105T003000Z\r\nSUMM",
           "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260105T003000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
           "BEGIN:VCALENDAR\r\n" + stream_event("a", "") + "END:VEVENT\r\nEND:VCALENDAR\r\n", deep}) {
    std::string whole_error, stream_error;
    EXPECT_FALSE(caldav::ical::read_calendar(text, whole_error).has_value()) << text;
    EXPECT_FALSE(scan(text, stream_error).has_value()) << text;
    EXPECT_FALSE(stream_error.empty());
  }
}

}  // namespace
}  // namespace brimlet::subscription::vevent_stream

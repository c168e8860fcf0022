// A resource holding several UIDs cut into one part per UID, and put together again for a write: every part keeps
// the calendar's own lines, the time zones its components name and its components byte for byte; the whole is
// the same events again, and a UID is never sent twice.
#include <gtest/gtest.h>

#include <set>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/resource_split.h"

namespace brimlet::caldav::ical {
namespace {

const std::string kSeoul = "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                           "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const std::string kBerlin = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                            "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const std::string kA = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Asia/Seoul:20270105T090000\r\nSUMMARY:A\r\n"
                       "RRULE:FREQ=DAILY;COUNT=3\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nUID:alarm-uid\r\n"
                       "END:VALARM\r\nEND:VEVENT\r\n";
const std::string kAException = "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID;TZID=Asia/Seoul:20270106T090000\r\n"
                                "DTSTART;TZID=Asia/Seoul:20270106T100000\r\nSUMMARY:A moved\r\nEND:VEVENT\r\n";
// A folded UID line, a zone named in a quoted parameter, and a text that mentions another zone.
const std::string kB = "BEGIN:VEVENT\r\nUID:b-\r\n long\r\nDTSTART;TZID=\"Europe/Berlin\":20270105T090000\r\n"
                       "DESCRIPTION:not ;TZID=Asia/Seoul here\r\nEND:VEVENT\r\n";
const std::string kC = "BEGIN:VTODO\r\nUID:c\r\nSUMMARY:Todo\r\nEND:VTODO\r\n";
const std::string kHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nX-WR-CALNAME:Mixed\r\n";

std::string whole() { return kHead + kSeoul + kBerlin + kA + kB + kAException + kC + "END:VCALENDAR\r\n"; }

TEST(ResourceSplit, EachUidKeepsItsOwnComponentsAndTheZonesTheyName) {
  const auto parts = split_resource_by_uid(whole());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts.at("a"), kHead + kSeoul + kA + kAException + "END:VCALENDAR\r\n");
  EXPECT_EQ(parts.at("b-long"), kHead + kBerlin + kB + "END:VCALENDAR\r\n");
  EXPECT_EQ(parts.at("c"), kHead + kC + "END:VCALENDAR\r\n");
  // Each part reads as the events of its UID alone.
  EXPECT_EQ(parse_calendar_resource(parts.at("a")).size(), 2u);
  const auto b = parse_calendar_resource(parts.at("b-long"));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].event_timezone, "Europe/Berlin");
}

TEST(ResourceSplit, OneUidOrNoCalendarIsNotCut) {
  for (const std::string& text : {kHead + kSeoul + kA + kAException + "END:VCALENDAR\r\n", kA + kB,
                                 kHead + kA + kB /* never ends */, std::string()}) {
    EXPECT_TRUE(split_resource_by_uid(text).empty()) << text;
  }
}

TEST(ResourceSplit, ManyEventsCostTheirTextOnceAndJoinBackWhole) {
  std::string text = kHead;
  std::set<std::string> uids;
  for (int i = 0; i < 2000; ++i) {
    const std::string uid = "many-" + std::to_string(i);
    uids.insert(uid);
    text += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20270105T090000Z\r\nSUMMARY:E " + std::to_string(i) +
            "\r\nEND:VEVENT\r\n";
  }
  text += "END:VCALENDAR\r\n";
  const auto parts = split_resource_by_uid(text);
  ASSERT_EQ(parts.size(), 2000u);
  std::size_t stored = 0;
  for (const auto& [uid, part] : parts) stored += part.size();
  // Each part repeats only the calendar's few own lines.
  EXPECT_LT(stored, 3 * text.size()) << "the parts hold the resource more than once";

  // A change of one UID goes out with every other part; a part still holding the whole resource (a row written
  // before resources were cut) adds no second copy of any UID.
  std::vector<std::string> others;
  for (const auto& [uid, part] : parts)
    if (uid != "many-7") others.push_back(part);
  others.push_back(text);
  const std::string changed = kHead + "BEGIN:VEVENT\r\nUID:many-7\r\nDTSTART:20270105T090000Z\r\nSUMMARY:Changed\r\n"
                                      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto joined = parse_calendar_resource(join_resource_texts(changed, others));
  ASSERT_EQ(joined.size(), 2000u);
  std::set<std::string> seen;
  for (const auto& e : joined) {
    EXPECT_TRUE(seen.insert(e.uid).second) << "sent twice: " << e.uid;
    if (e.uid == "many-7") {
      EXPECT_EQ(e.summary, "Changed");
    }
  }
  EXPECT_EQ(seen, uids);
}

TEST(ResourceSplit, JoinedZonesComeOnceAndAloneTheTextIsUnchanged) {
  const auto parts = split_resource_by_uid(whole());
  const std::string joined = join_resource_texts(parts.at("a"), {parts.at("b-long"), parts.at("c"), parts.at("a")});
  EXPECT_EQ(joined, kHead + kBerlin + kSeoul + kA + kAException + kB + kC + "END:VCALENDAR\r\n");
  EXPECT_EQ(join_resource_texts(parts.at("a"), {}), parts.at("a"));
}

TEST(ResourceSplit, DroppingAUidTakesItsComponentsAndTheZonesOnlyTheyNamed) {
  EXPECT_EQ(drop_uid(whole(), "b-long"), kHead + kSeoul + kA + kAException + kC + "END:VCALENDAR\r\n");
  EXPECT_EQ(drop_uid(whole(), "a"), kHead + kBerlin + kB + kC + "END:VCALENDAR\r\n");
  EXPECT_EQ(drop_uid(whole(), "absent"), whole());
  EXPECT_EQ(drop_uid("not a calendar", "a"), "not a calendar");
}

// A copy left holding one item is that item's own: an alarm's UID inside it, or its time zones, make it no other's.
TEST(ResourceSplit, OnlyACalendarWhoseItemsAllCarryTheUidHoldsItAlone) {
  const struct {
    std::string text;
    bool alone;
  } cases[] = {
      {kHead + kSeoul + kA + kAException + "END:VCALENDAR\r\n", true},
      {whole(), false},
      {kHead + kSeoul + "END:VCALENDAR\r\n", false},
      {kC, false},
      {kHead + kB + "END:VCALENDAR\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_only_uid(c.text, "a"), c.alone) << c.text;
}

}  // namespace
}  // namespace brimlet::caldav::ical

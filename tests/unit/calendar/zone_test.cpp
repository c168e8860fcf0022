#include "calendar/tz/zone.h"

#include <gtest/gtest.h>

namespace brimlet::calendar::tz {
namespace {

using namespace std::chrono;

Wall wall(int y, unsigned m, unsigned d, int h, int mi) {
  return Wall{local_days{year{y} / month{m} / day{d}}.time_since_epoch()} + hours{h} + minutes{mi};
}
Instant utc(int y, unsigned m, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

TEST(ZoneTest, ResolvesWallTimesWithTheirThreeOutcomes) {
  struct Case {
    const char* zone;
    Wall wall;
    Resolution::Kind kind;
    Instant first, second;
  };
  const Case cases[] = {
      // An ordinary reading.
      {"Europe/Berlin", wall(2024, 3, 25, 9, 0), Resolution::Kind::single, utc(2024, 3, 25, 8, 0), utc(2024, 3, 25, 8, 0)},
      {"Europe/Berlin", wall(2024, 4, 1, 9, 0), Resolution::Kind::single, utc(2024, 4, 1, 7, 0), utc(2024, 4, 1, 7, 0)},
      // New York's skipped 02:30 has no instant (libical's own conversion answers 06:30Z).
      {"America/New_York", wall(2024, 3, 10, 2, 30), Resolution::Kind::none, {}, {}},
      // The repeated 01:30 has two, the earlier first (libical's own conversion answers the later).
      {"America/New_York", wall(2024, 11, 3, 1, 30), Resolution::Kind::ambiguous, utc(2024, 11, 3, 5, 30),
       utc(2024, 11, 3, 6, 30)},
      {"Asia/Seoul", wall(2024, 1, 15, 9, 0), Resolution::Kind::single, utc(2024, 1, 15, 0, 0), utc(2024, 1, 15, 0, 0)},
      {"UTC", wall(2024, 1, 15, 9, 0), Resolution::Kind::single, utc(2024, 1, 15, 9, 0), utc(2024, 1, 15, 9, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const auto zone = find(c.zone);
    ASSERT_TRUE(zone);
    const auto got = resolve(*zone, c.wall);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Resolution::Kind::none) continue;
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.second);
  }
}

TEST(ZoneTest, FindsLinkNamesAndRefusesUnknownOnes) {
  EXPECT_TRUE(find("Asia/Calcutta"));
  EXPECT_TRUE(find("America/Godthab"));
  EXPECT_FALSE(find("Nowhere/Atlantis"));
  EXPECT_FALSE(find(""));
  EXPECT_TRUE(find("UTC")->is_utc());
  // A zone found again is the same zone under the name asked for; an unknown name stays unknown.
  for (const char* name : {"Asia/Calcutta", "Europe/Berlin", "America/Los_Angeles"}) {
    SCOPED_TRACE(name);
    const auto once = find(name);
    const auto again = find(name);
    ASSERT_TRUE(once && again);
    EXPECT_TRUE(*once == *again);
    EXPECT_EQ(again->name(), name);
    EXPECT_FALSE(again->is_utc());
    const Instant summer = sys_days{2024y / 7 / 1};
    EXPECT_EQ(again->offset_at(summer), once->offset_at(summer));
  }
  EXPECT_FALSE(find("Nowhere/Atlantis"));
  EXPECT_TRUE(find("UTC")->is_utc());
}

TEST(ZoneTest, TheLocalZoneCanBeChosen) {
  set_local_zone(find("Asia/Seoul"));
  EXPECT_EQ(local_zone().name(), "Asia/Seoul");
  set_local_zone(std::nullopt);
}

// A zone known only from a resource's own VTIMEZONE is read in that block's rules and found by its TZID while it is
// the one block of that name; another block of the same name with other rules is another zone, and the name then
// finds each only where a resource's scope holds it (the same rules again are the same zone). A database name is
// never taken over, and a block without rules gives nothing.
TEST(ZoneTest, AdoptsTheRulesOfAResourcesOwnZone) {
  const auto block = [](const char* tzid, const char* standard, const char* daylight) {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:") + tzid +
           "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:" + daylight + "\r\nTZOFFSETTO:" + standard +
           "\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000"
           "\r\nTZOFFSETFROM:" + standard + "\r\nTZOFFSETTO:" + daylight +
           "\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  };
  EXPECT_FALSE(find("Own Test Zone"));
  auto adopted = adopt_vtimezone(block("Own Test Zone", "+0100", "+0200"));
  ASSERT_TRUE(adopted);
  auto found = find("Own Test Zone");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset_at(utc(2031, 1, 15, 12, 0)), hours{1});
  EXPECT_EQ(found->offset_at(utc(2031, 6, 17, 12, 0)), hours{2});
  // The last Sunday of March 2031 is the 30th: 01:00 UTC is the change.
  EXPECT_EQ(resolve(*found, wall(2031, 3, 30, 2, 30)).kind, Resolution::Kind::none);
  EXPECT_EQ(adopt_vtimezone(block("Own Test Zone", "+0100", "+0200")), adopted);
  auto other = adopt_vtimezone(block("Own Test Zone", "-0500", "-0400"));
  ASSERT_TRUE(other);
  EXPECT_NE(other, adopted);
  EXPECT_FALSE(find("Own Test Zone")) << "one name, two sets of rules";
  {
    const ZoneScope scope({*other});
    EXPECT_EQ(find("Own Test Zone")->offset_at(utc(2031, 1, 15, 12, 0)), hours{-5});
    {
      const ZoneScope inner({*adopted});
      EXPECT_EQ(find("Own Test Zone")->offset_at(utc(2031, 1, 15, 12, 0)), hours{1});
    }
    EXPECT_EQ(find("Own Test Zone")->offset_at(utc(2031, 1, 15, 12, 0)), hours{-5});
  }
  EXPECT_FALSE(find("Own Test Zone"));
  // The database's own zone stays the database's.
  adopt_vtimezone(block("Asia/Seoul", "+0100", "+0200"));
  EXPECT_EQ(find("Asia/Seoul")->offset_at(utc(2031, 6, 17, 12, 0)), hours{9});
  EXPECT_FALSE(adopt_vtimezone("BEGIN:VTIMEZONE\r\nTZID:No Rules\r\nEND:VTIMEZONE\r\n"));
  EXPECT_FALSE(find("No Rules"));
  EXPECT_FALSE(adopt_vtimezone("BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"));
}

}  // namespace
}  // namespace brimlet::calendar::tz

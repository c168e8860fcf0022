// The VTIMEZONE blocks of every resource the program writes: each TZID it names is defined once in the same text,
// by the server's own block where the server sent one, else by the zone database; a strict second reader agrees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caldav/ical/reader.h"
#include "caldav/ical/reply_text.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/ical/vtodo_writer.h"
#include "caldav/ical/zone_blocks.h"
#include "support/ical_strict_check.h"
#include "support/zone_block_instants.h"

namespace brimlet::caldav::ical {
namespace {

// The search resumes one character past each hit, not past the whole needle, so overlapping hits
// count too: "aa" in "aaa" gives 2. The tests pass whole blocks as the needle, which proves that a
// block is there exactly once and unchanged, not merely that it is there.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A zone of the server's own making: a name the database does not know, one observance, a marker of its own and a
// folded line, so a copy that is not the server's, or not whole, shows.
const std::string kServerZone =
    "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\nX-SERVER-MARK:kept\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:OT\r\nX-LONG:a line long enough that the server folded it be\r\n"
    " fore the seventy-fifth octet\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Both VEVENTs share the UID s1: a daily master of five from 3 March 09:00, and an override that
// moves the 4 March occurrence from 09:00 to 11:00. All their zoned times name Office Time, which
// the zone database lacks, so the definition can only come from the block in this text.
std::string server_series() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Server//EN\r\n" + kServerZone +
         "BEGIN:VEVENT\r\nUID:s1\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Office Time:20250303T090000\r\n"
         "DTEND;TZID=Office Time:20250303T100000\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:s1\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID;TZID=Office Time:20250304T090000\r\n"
         "DTSTART;TZID=Office Time:20250304T110000\r\nDTEND;TZID=Office Time:20250304T120000\r\nSUMMARY:Late\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The times are wall times without an offset and the zone is given apart from them, so the written
// event has to name the zone by TZID and needs a block for it. Callers overwrite single fields for
// their case; a caller that wants the server's block must also set stored_ical.
EventFields event_in(const std::string& zone) {
  EventFields e;
  e.uid = "e1";
  e.summary = "Review";
  e.dtstart = "2025-03-10T09:00:00";
  e.dtend = "2025-03-10T10:00:00";
  e.time_zone = zone;
  return e;
}

// Values such as ":1" are no dates at all: the scan looks at parameters, so what follows the colon
// must not matter.
TEST(ZoneBlocks, TheZonesATextNames) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> used;
  };
  // The second case needs quotes respected and lines unfolded first: the semicolon in "Office;
  // Time" does not end the parameter, the colon in "b:c" does not start the value, and TZ and ID
  // on two physical lines are one name.
  const Case cases[] = {
      {"start, end and a repeat, in order of first use",
       "DTSTART;TZID=Asia/Seoul:1\r\nDTEND;TZID=Europe/Berlin:2\r\nEXDATE;TZID=Asia/Seoul:3\r\n",
       {"Asia/Seoul", "Europe/Berlin"}},
      {"quoted, beside other parameters, folded in the middle",
       "DTSTART;VALUE=DATE-TIME;TZID=\"Office; Time\":1\r\nDTEND;X-A=\"b:c\";TZ\r\n ID=Asia/Seoul:2\r\n",
       {"Office; Time", "Asia/Seoul"}},
      {"a value that reads like a parameter is no zone", "DESCRIPTION:see ;TZID=Asia/Seoul\r\nX-A:TZID=Mars\r\n", {}},
      {"the zones' own lines are not uses",
       "BEGIN:VTIMEZONE\r\nTZID:Office\r\nBEGIN:STANDARD\r\nX-REF;TZID=Inner:1\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
       "DTSTART:20250101T000000Z\r\n",
       {}},
      {"a bare LF text", "DTSTART;TZID=Asia/Seoul:1\nDTEND;TZID=Asia/Seoul:2\n", {"Asia/Seoul"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Comparing whole vectors checks order and repeats together: Seoul, Berlin, Seoul must come
    // back as Seoul, Berlin.
    EXPECT_EQ(used_tzids(c.text), c.used);
  }
}

// No stored text is given here, so the block can only be made from the database. Its TZID must be
// the very name DTSTART uses, or a reader could not link the two.
TEST(ZoneBlocks, ADatabaseZoneIsAddedOnceUnderTheNameUsedBeforeTheFirstComponent) {
  const std::string text = to_ical_vevent_with_attachments(event_in("America/Los_Angeles"));
  ASSERT_EQ(count_of(text, "BEGIN:VTIMEZONE"), 1u) << text;
  EXPECT_NE(text.find("BEGIN:VTIMEZONE\r\nTZID:America/Los_Angeles\r\n"), std::string::npos) << text;
  EXPECT_LT(text.find("END:VTIMEZONE"), text.find("BEGIN:VEVENT")) << text;
  EXPECT_NE(text.find("BEGIN:DAYLIGHT"), std::string::npos) << "the zone keeps summer time: " << text;
  // Texts pass through more than one writing step, so adding blocks must be repeatable: a second
  // pass finds the name defined and returns the same bytes.
  EXPECT_EQ(with_zone_blocks(text), text) << "a text that has its zones is left as it is";
  EXPECT_EQ(brimlet::testing::ical_strict_faults(text), "") << text;
}

TEST(ZoneBlocks, AServersOwnZoneIsKeptAsItWroteItAndNeverDoubled) {
  const std::string stored = server_series();
  // Office Time is already defined in this text, so nothing is added and the two events stay byte
  // for byte the same.
  EXPECT_EQ(with_zone_blocks(stored), stored);
  // A fresh text naming the same zone takes the server's block, not one of the database's (it has none anyway).
  EventFields e = event_in("Office Time");
  // The stored text is how the server's block reaches a freshly written event; without it Office
  // Time would have no definition.
  e.stored_ical = stored;
  const std::string rewritten = to_ical_vevent_with_attachments(e);
  // The needle is the whole block with its marker and its folded line, so a copy that was
  // reformatted or cut short counts 0. The next count then rules out a second block beside it.
  EXPECT_EQ(count_of(rewritten, kServerZone), 1u) << rewritten;
  EXPECT_EQ(count_of(rewritten, "BEGIN:VTIMEZONE"), 1u) << rewritten;
  // The server's block wins over the database's for a name both know.
  const std::string seoul_own = "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-SERVER-MARK:seoul\r\nBEGIN:STANDARD\r\n"
                                "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\n"
                                "END:VTIMEZONE\r\n";
  e = event_in("Asia/Seoul");
  // Here the database could also supply Asia/Seoul. The marker line inside the counted block tells
  // the server's version from a generated one, and the single VTIMEZONE shows that only one source
  // was used.
  e.stored_ical = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n" + seoul_own +
                  "BEGIN:VEVENT\r\nUID:e1\r\nDTSTART;TZID=Asia/Seoul:20250310T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string kept = to_ical_vevent_with_attachments(e);
  EXPECT_EQ(count_of(kept, seoul_own), 1u) << kept;
  EXPECT_EQ(count_of(kept, "BEGIN:VTIMEZONE"), 1u) << kept;
}

// A server's block that does not read as one zone with rules is never copied: the database's stands in, and the
// written text still reads whole.
TEST(ZoneBlocks, ABrokenServerBlockIsNotCopiedIntoTheWrittenText) {
  struct Case {
    const char* why;
    std::string block;
  };
  // These lines are valid and shared, so the cases that use them fail through their BEGIN and END
  // framing alone, not through a missing rule.
  const std::string rules = "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\n";
  // Every block claims Asia/Seoul, a name the database can define in its place, and carries
  // X-BROKEN, so any piece of it that slips into the output can be found.
  const Case cases[] = {
      {"an observance closed by another name",
       "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-BROKEN:1\r\nBEGIN:STANDARD\r\n" + rules + "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n"},
      {"no observance", "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-BROKEN:1\r\nEND:VTIMEZONE\r\n"},
      {"a line that only looks like a BEGIN",
       "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-BROKEN:1\r\nBEGIN;X=1:STANDARD\r\n" + rules + "END:STANDARD\r\nEND:VTIMEZONE\r\n"},
      {"a block that never ends", "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-BROKEN:1\r\nBEGIN:STANDARD\r\n" + rules +
                                      "END:STANDARD\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string stored = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n" + c.block +
                               "BEGIN:VEVENT\r\nUID:e1\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Asia/Seoul:20250310T090000\r\n"
                               "SUMMARY:Theirs\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The fresh event has the UID e1, the same as the stored one. Merging the two must therefore
    // leave one VEVENT, which the count below relies on.
    EventFields e = event_in("Asia/Seoul");
    e.stored_ical = stored;
    // A stored block has two ways into the output: through stored_ical when an event is written,
    // and through the stored text handed to the merge itself. Both must drop the broken one.
    for (const std::string& text : {to_ical_vevent_with_attachments(e),
                                    merge_vcalendar_vevents({stored, to_ical_vevent_with_attachments(e)})}) {
      std::string error;
      // The program's own reader must take the text, and the strict check further down must agree
      // with it.
      ASSERT_TRUE(read_calendar(text, error)) << error << "\n" << text;
      EXPECT_EQ(text.find("X-BROKEN"), std::string::npos) << text;
      EXPECT_EQ(count_of(text, "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\n"), 1u) << text;
      EXPECT_EQ(count_of(text, "BEGIN:VEVENT"), 1u) << text;
      EXPECT_EQ(brimlet::testing::ical_strict_faults(text), "") << text;
    }
  }
}

// Neither a stored text nor the database knows this name. The event is still written, with its
// zone left undefined.
TEST(ZoneBlocks, AZoneNoOneDefinesIsLeftWithoutABlock) {
  const std::string text = to_ical_vevent_with_attachments(event_in("Mars/Olympus_Mons"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("BEGIN:VTIMEZONE"), std::string::npos) << "no rules are made up: " << text;
  // Asia/Seoul is known, but the text has no calendar component to hold a block, so it comes back
  // unchanged.
  const std::string no_calendar = "DTSTART;TZID=Asia/Seoul:20250310T090000\r\n";
  EXPECT_EQ(with_zone_blocks(no_calendar), no_calendar);
}

// An event's zone is written with what its times need, from the year of its first time on: the rules in force then
// and every change after, not the zone's history. A second reader, given only the block, puts wall times of the
// event's span where the zone database does: in summer and winter, the year's first day and changes in between.
TEST(ZoneBlocks, AWrittenZoneHoldsWhatTheEventsTimesNeedFromTheirFirstYear) {
  // The observance count shows how much of a zone was written. Asia/Seoul needs one for 2030, when
  // it has no summer time, but two for 1988, when it had. Los Angeles starts in 2007, the first
  // year of the present US change dates, and its wall times include both change days.
  struct Case {
    const char* zone;
    const char* start;
    const char* rule;  // empty: a single event
    std::size_t observances;
    std::vector<std::string> walls;
  } cases[] = {
      {"America/New_York", "2030-06-01T09:00:00", "", 2, {"20300601T090000", "20301215T090000", "20350310T120000"}},
      {"America/Los_Angeles", "2007-01-10T09:00:00", "FREQ=WEEKLY", 3,
       {"20070110T090000", "20070311T030000", "20071104T030000", "20261231T090000"}},
      {"Asia/Seoul", "2030-06-01T09:00:00", "", 1, {"20300101T000000", "20300601T090000"}},
      {"Asia/Seoul", "1988-01-20T09:00:00", "FREQ=MONTHLY;COUNT=12", 2, {"19880120T090000", "19880601T090000"}},
      {"Europe/Berlin", "2027-03-26T09:00:00", "FREQ=DAILY;COUNT=10", 2, {"20270326T090000", "20270329T090000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.start);
    EventFields e = event_in(c.zone);
    e.dtstart = c.start;
    // Position 11 is where the hour begins in "2030-06-01T09:00:00", so the end becomes 10:00 on
    // the same day, one hour after the start.
    e.dtend = std::string(c.start).replace(11, 2, "10");
    // An empty rule leaves rrule unset, which is not the same as setting it to an empty string.
    if (*c.rule) e.rrule = std::string(c.rule);
    const std::string text = to_ical_vevent_with_attachments(e);
    EXPECT_EQ(count_of(text, "BEGIN:STANDARD") + count_of(text, "BEGIN:DAYLIGHT"), c.observances) << text;
    // The cap covers the whole text, event included, so a block swollen with past changes also
    // shows by its size.
    EXPECT_LT(text.size(), 1500u) << text;
    EXPECT_EQ(brimlet::testing::ical_strict_faults(text), "") << text;
    std::string error;
    const auto instants = brimlet::testing::zone_block_instants(text, c.zone, c.walls, error);
    // A short result would let the loop below pass with fewer comparisons, or with none, so the
    // size is checked first.
    ASSERT_EQ(instants.size(), c.walls.size()) << error << "\n" << text;
    for (const auto& at : instants) EXPECT_EQ(at.by_block, at.by_database) << at.wall << "\n" << text;
  }
}

// Each form of resource the program writes, read by the strict reader.
TEST(ZoneBlocks, EveryWrittenResourceReadsStrictly) {
  struct Case {
    const char* why;
    std::string text;
    // An empty list is a claim too: the text must hold no VTIMEZONE at all.
    std::vector<std::string> zones;  // the TZIDs of its VTIMEZONE blocks
  };
  std::vector<Case> cases;
  cases.push_back({"a single event", to_ical_vevent_with_attachments(event_in("Asia/Seoul")), {"Asia/Seoul"}});

  EventFields master = event_in("Asia/Seoul");
  master.rrule = "FREQ=WEEKLY;COUNT=4";
  master.exdate = "20250317T090000";
  // The occurrence of 24 March keeps its original slot, 09:00 in Seoul, as its identity while its
  // new times are in Los Angeles. The merged series therefore needs both zones, each defined once.
  EventFields moved = event_in("America/Los_Angeles");
  moved.dtstart = "2025-03-24T08:00:00";
  moved.dtend = "2025-03-24T09:00:00";
  const std::string series = merge_vcalendar_vevents(
      {to_ical_vevent_with_attachments(master), to_ical_vevent_exception(moved, "2025-03-24T09:00:00", "Asia/Seoul")});
  cases.push_back({"a series with an exception moved to a second zone", series, {"Asia/Seoul", "America/Los_Angeles"}});

  // The event still has a time zone set, but dates without a time carry no TZID, so no block is
  // expected.
  EventFields all_day = event_in("Asia/Seoul");
  all_day.all_day = true;
  all_day.dtstart = "2025-03-10";
  all_day.dtend = "2025-03-11";
  cases.push_back({"an all-day event", to_ical_vevent_with_attachments(all_day), {}});

  TodoFields todo;
  todo.uid = "t1";
  todo.summary = "File taxes";
  todo.status = "NEEDS-ACTION";
  // This due has no zone and is written floating. Only the carried X-REMIND-AT line still names
  // Office Time, so the block must follow carried lines as well as the fields.
  todo.due = "2025-03-21T09:00:00";
  todo.stored_ical = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n" + kServerZone +
                     "BEGIN:VTODO\r\nUID:t1\r\nDUE;TZID=Office Time:20250321T090000\r\n"
                     "X-REMIND-AT;TZID=Office Time:20250320T090000\r\nSUMMARY:File taxes\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  cases.push_back({"a todo that carries a zoned line of the server's", to_ical_vtodo(todo), {"Office Time"}});

  auto edited = patch_vevent_personal_fields(server_series(), std::string("TRANSPARENT"), std::string("#112233"),
                                             std::vector<std::int64_t>{-600});
  ASSERT_TRUE(edited);
  cases.push_back({"a server's series with its own zone, edited", *edited, {"Office Time"}});
  // Both texts given to the merge bring the Office Time block, the new master through its
  // stored_ical, and the result may hold it only once.
  EventFields replaced_master = event_in("Office Time");
  replaced_master.uid = "s1";
  replaced_master.dtstart = "2025-03-03T08:00:00";
  replaced_master.dtend = "2025-03-03T09:00:00";
  replaced_master.rrule = "FREQ=DAILY;COUNT=5";
  replaced_master.stored_ical = server_series();
  cases.push_back({"a server's series with a new master",
                   merge_vcalendar_vevents({server_series(), to_ical_vevent_with_attachments(replaced_master)}),
                   {"Office Time"}});

  ParsedEvent invited;
  invited.uid = "s1";
  invited.summary = "Standup";
  invited.dtstart = "2025-03-03T09:00:00";
  invited.dtend = "2025-03-03T10:00:00";
  invited.event_timezone = "Office Time";
  invited.rrule = "FREQ=DAILY;COUNT=5";
  invited.organizer = "boss@x";
  invited.attendees = {{"boss@x", {}, {}, "ACCEPTED", {}, {}}, {"me@x", {}, {}, "ACCEPTED", {}, {}}};
  // The parsed event holds only the zone's name; the server's text passed last is what supplies
  // its definition.
  auto answer = to_ical_reply_vcalendar(invited, std::nullopt, {}, "me@x", std::nullopt, std::nullopt, std::nullopt,
                                        server_series());
  ASSERT_TRUE(answer) << answer.error().debug();
  cases.push_back({"an attendee's answer to a server's series", *answer, {"Office Time"}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(c.text.empty());
    EXPECT_EQ(brimlet::testing::ical_strict_faults(c.text), "") << c.text;
    EXPECT_EQ(count_of(c.text, "BEGIN:VTIMEZONE"), c.zones.size()) << c.text;
    // The line breaks on both sides pin the match to a whole TZID property line, so a ;TZID=
    // parameter or a longer zone name does not count.
    for (const auto& zone : c.zones) EXPECT_EQ(count_of(c.text, "\r\nTZID:" + zone + "\r\n"), 1u) << zone << "\n" << c.text;
    if (c.zones == std::vector<std::string>{"Office Time"}) {
      EXPECT_EQ(count_of(c.text, kServerZone), 1u) << c.text;
    }
  }
}

}  // namespace
}  // namespace brimlet::caldav::ical

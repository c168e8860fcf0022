// Zone names, date-time texts and the recurrence expander's input.
#include <gtest/gtest.h>

#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/format.h"
#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recur_text/windows_zones.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::recur_text {
namespace {

using namespace std::chrono;

// Runs the body under each local zone the computer may have.
template <typename F>
void in_each_local_zone(F&& body) {
  // One zone at UTC, one ahead of it and one behind it, so a date that moves in either direction
  // is noticed.
  for (const char* name : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(name);
    tz::set_local_zone(tz::find(name));
    body(name);
  }
  // Without this the tests that follow would run under the last zone of the list.
  tz::set_local_zone(std::nullopt);
}

TEST(WindowsZonesTest, EveryRowAndAliasResolvesInTheZoneDatabase) {
  // Pins the size of the table, so a row lost or added by accident fails here even when the others
  // still resolve.
  EXPECT_EQ(parse::windows_zone_table().size(), 139u);
  std::size_t alias_zones = 0;
  std::string last;
  for (const auto& row : parse::windows_zone_aliases()) {
    EXPECT_TRUE(tz::find(row.zone)) << row.key << " -> " << row.zone;
    // Counts runs of the same zone, not distinct zones: rows for A, A, B give 2, but A, B, A would
    // give 3. The expected 19 therefore relies on the aliases of a zone standing next to each
    // other.
    if (row.zone != last) ++alias_zones;
    last = row.zone;
  }
  EXPECT_EQ(alias_zones, 19u);
  for (const auto& row : parse::windows_zone_table()) {
    EXPECT_TRUE(tz::find(row.zone)) << row.key << " -> " << row.zone;
    // Looks the key up the way callers do, so a key that the resolver cannot match is caught as
    // well as an unknown zone.
    EXPECT_TRUE(parse::resolve_tz(row.key)) << row.key;
  }
}

TEST(ResolveTzTest, Table) {
  struct Case {
    const char* id;
    std::optional<std::string> expected;
  };
  // Blanks and quotes around a name are dropped, and a "(UTC+01:00)" prefix is ignored when a zone
  // name follows. "UTC-08" becomes Etc/GMT+8 because the Etc names count hours west of Greenwich
  // as positive. Zone names are matched with their exact case, and an unknown name gives nothing,
  // not some fallback zone.
  const Case cases[] = {
      {"  \"Asia/Seoul\" ", "Asia/Seoul"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"(UTC+09:00) Seoul", "Asia/Seoul"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Central Europe Standard Time", "Europe/Warsaw"},
      {"India Standard Time", "Asia/Kolkata"},
      {"Nepal Standard Time", "Asia/Katmandu"},
      {"UTC-08", "Etc/GMT+8"},
      {"(UTC+01:00) Europe/Berlin", "Europe/Berlin"},
      {"TZID", std::nullopt},
      {"", std::nullopt},
      {"asia/seoul", std::nullopt},
      {"(UTC+09:00) ", std::nullopt},
      {"Mars/Olympus", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse::normalize_tz_for_rrule(std::string(c.id)), c.expected);
  }
  EXPECT_EQ(parse::normalize_tz_for_rrule(std::nullopt), std::nullopt);
}

TEST(DateTimeTextTest, DurationsEndsAndRanges) {
  struct Duration {
    const char* text;
    std::optional<std::int64_t> minutes;
  };
  // The parts may come in any order, so PT5M1H is 5 + 60 = 65, and 30 seconds count as a whole
  // minute. P0D is a valid zero, while a lone P or PT is refused. Years and months have no fixed
  // length in minutes and are refused, as are negative, fractional and lower-case texts.
  const Duration durations[] = {{"PT15M", 15},          {"PT5M1H", 65},         {"+P1D", 1440},
                                {"PT30S", 1},           {"PT1H30M", 90},        {"P1W", 10080},
                                {"P0D", 0},             {"-PT15M", std::nullopt}, {"P1Y", std::nullopt},
                                {"P1M", std::nullopt},  {"PT", std::nullopt},   {"P", std::nullopt},
                                {"PT1.5H", std::nullopt}, {"pt15m", std::nullopt}};
  for (const auto& d : durations) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(parse::parse_duration_to_minutes(d.text), d.minutes);
  }
  // A plain date stays a date when whole days are added, but an hour turns it into a date-time
  // counted from midnight.
  EXPECT_EQ(parse::compute_end_from_duration("2024-03-05", "P1D"), "2024-03-06");
  EXPECT_EQ(parse::compute_end_from_duration("2024-03-05", "PT1H"), "2024-03-05T01:00:00");
  // The result keeps the form of the start: a trailing Z stays, and a start without one gets none.
  EXPECT_EQ(parse::compute_end_from_duration("2024-03-05T09:30:00Z", "PT90M"), "2024-03-05T11:00:00Z");
  EXPECT_EQ(parse::compute_end_from_duration("2024-03-05T09:30:00", "P1D"), "2024-03-06T09:30:00");
  // The sum would fall in the year 10000, which the four-digit form cannot hold, so there is no
  // result.
  EXPECT_EQ(parse::compute_end_from_duration("9999-12-31T23:00:00", "PT2H"), std::nullopt);
  EXPECT_EQ(parse::compute_end_from_duration("soon", "PT2H"), std::nullopt);
  // Seconds of the start and of the duration stay: 16:24:29 plus 30 minutes is 16:54:29, plus 30 s 16:24:59.
  EXPECT_EQ(parse::compute_end_from_duration("2027-06-01T16:24:29Z", "PT30M"), "2027-06-01T16:54:29Z");
  // The end is computed in seconds, not with the rounded minutes of parse_duration_to_minutes,
  // where PT30S is 1.
  EXPECT_EQ(parse::compute_end_from_duration("2027-06-01T16:24:29", "PT30S"), "2027-06-01T16:24:59");
  EXPECT_EQ(parse::compute_end_from_duration("2027-06-01", "PT90S"), "2027-06-01T00:01:30");
  // 59 seconds reach the last second that can be written; one second more, on the next line, gives
  // nothing.
  EXPECT_EQ(parse::compute_end_from_duration("9999-12-31T23:59:00Z", "PT59S"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(parse::compute_end_from_duration("9999-12-31T23:59:00Z", "PT60S"), std::nullopt);
  // 09:30 at +09:00 is 00:30 UTC. The two texts below have no offset and are read as UTC, a plain
  // date as its midnight.
  EXPECT_EQ(parse::parse_range_datetime_to_utc("2024-03-05T09:30:00+09:00"), sys_days{2024y / 3 / 5} + minutes{30});
  EXPECT_EQ(parse::parse_range_datetime_to_utc("2024-03-05"), sys_days{2024y / 3 / 5});
  EXPECT_EQ(parse::parse_range_datetime_to_utc("2024-03-05T09:30:00"), sys_days{2024y / 3 / 5} + hours{9} + minutes{30});
  EXPECT_EQ(parse::parse_range_datetime_to_utc("yesterday"), std::nullopt);
  // The blank between date and time is dropped without putting a T in its place, so only a text
  // that already has the T gets one in its compact form.
  EXPECT_EQ(format::to_rfc5545_compact("2024-03-05 09:30:00"), "20240305093000");
  EXPECT_EQ(format::to_rfc5545_compact("2024-03-05T09:30:00.000Z"), "20240305T093000Z");
  EXPECT_EQ(format::date_head8("20240305T0930"), "20240305");
  // A text shorter than eight characters comes back whole.
  EXPECT_EQ(format::date_head8("2024030"), "2024030");
  // A text with fractional seconds comes back as it was, even though a zone is given.
  EXPECT_EQ(parse::convert_to_utc("2024-03-05T09:30:00.000", std::string("Asia/Seoul")), "2024-03-05T09:30:00.000");
}

TEST(AllDayUntilTest, LastDayOfTheSeries) {
  in_each_local_zone([](const std::string& local) {
    // Without a zone of its own the event is read in the computer's zone, yet the answer must not
    // depend on which computer it is.
    const auto normalized = all_day_until::normalize_all_day_rrule_until("FREQ=DAILY;UNTIL=20240309T150000Z", std::nullopt);
    // At UTC+9 local midnight of the 10th; elsewhere 15:00 rounds to the next day as well.
    EXPECT_EQ(normalized, "FREQ=DAILY;UNTIL=20240310");
    // A given zone is used instead of the local one: 15:00Z is 10:00 in New York that day, nearer
    // to the midnight of the 9th than to the next. The RRULE: prefix survives.
    EXPECT_EQ(all_day_until::normalize_all_day_rrule_until("RRULE:FREQ=DAILY;UNTIL=20240309T150000Z",
                                                           std::string("America/New_York")),
              "RRULE:FREQ=DAILY;UNTIL=20240309");
    // 23:59:59 local on the last day: Seoul reads it directly, the others round the UTC value.
    EXPECT_EQ(all_day_until::all_day_until_last_date("20240310T145959Z", std::nullopt), 2024y / 3 / 10);
    // Checked in this zone alone, where the instant is the end of a local day: summer time began
    // on 10 March 2024, so at UTC-7 06:59:59Z on the 11th is 23:59:59 on the 10th.
    if (local == "America/Los_Angeles") {
      EXPECT_EQ(all_day_until::all_day_until_last_date("20240311T065959Z", std::nullopt), 2024y / 3 / 10);
    }
  });
  EXPECT_EQ(all_day_until::nearest_midnight(2024y / 3 / 10, 43199), 2024y / 3 / 10);
  // 43200 s is exactly noon, and the tie goes to the following midnight; one second less stays on
  // the same day.
  EXPECT_EQ(all_day_until::nearest_midnight(2024y / 3 / 10, 43200), 2024y / 3 / 11);
  // The name is found in lower case and with blanks around it, and the value comes back trimmed.
  EXPECT_EQ(all_day_until::extract_until("RRULE:FREQ=DAILY; until = 20240310 ;COUNT=3"), "20240310");
  EXPECT_EQ(all_day_until::extract_until("FREQ=DAILY"), std::nullopt);
  // Just the value is exchanged; the prefix and the empty part between the two semicolons stay as
  // they were.
  EXPECT_EQ(all_day_until::replace_until("RRULE:FREQ=WEEKLY;;UNTIL=20240310T000000Z", "20240310"),
            "RRULE:FREQ=WEEKLY;;UNTIL=20240310");
  EXPECT_EQ(all_day_until::normalize_all_day_rrule_until("FREQ=DAILY;UNTIL=20240310", std::nullopt),
            "FREQ=DAILY;UNTIL=20240310");
  // An UNTIL that cannot be read is left in place unchanged, even though its T makes it look like
  // a date-time.
  EXPECT_EQ(all_day_until::normalize_all_day_rrule_until("FREQ=DAILY;UNTIL=garbageT", std::nullopt),
            "FREQ=DAILY;UNTIL=garbageT");
}

// Builds an event with the fields that the rule input needs. The exdate and rdate stay unset, for
// the tests to fill in.
models::Event event(std::string dtstart, bool all_day, std::optional<std::string> zone, std::optional<std::string> rule) {
  models::Event e;
  e.id = "id1";
  e.uid = "uid1";
  e.dtstart = std::move(dtstart);
  e.all_day = all_day;
  e.event_timezone = std::move(zone);
  e.rrule = std::move(rule);
  return e;
}

TEST(RruleInputTest, BuildTable) {
  // The exdate and rdate stand beside the event because event() does not take them; the loop moves
  // them in.
  struct Case {
    const char* name;
    models::Event event;
    std::optional<std::string> exdate, rdate;
    const char* expected;
  };
  // The lines come in a fixed order, DTSTART, RRULE, EXDATE, RDATE, and one without content is
  // left out. For an all-day series the UNTIL day is extended to 23:59:59, and a comma-separated
  // list of dates is joined without its blanks.
  const Case cases[] = {
      {"windows zone", event("2024-03-05T09:30:00", false, "Korea Standard Time", "FREQ=DAILY"), std::nullopt,
       std::nullopt, "DTSTART;TZID=Asia/Seoul:20240305T093000\nRRULE:FREQ=DAILY"},
      // Floating stays floating (the viewer's wall time), its dates too; a UTC start's plain dates are instants.
      {"floating start stays floating", event("2024-03-05T09:30:00", false, std::nullopt, std::nullopt),
       "2024-03-07T09:30:00", "2024-03-09T10:00:00Z", "DTSTART:20240305T093000\nEXDATE:20240307T093000\nRDATE:20240309T100000Z"},
      {"UTC start's plain dates", event("2024-03-05T09:30:00Z", false, std::nullopt, "FREQ=DAILY"), "2024-03-07T09:30:00",
       std::nullopt, "DTSTART:20240305T093000Z\nRRULE:FREQ=DAILY\nEXDATE:20240307T093000Z"},
      {"unknown zone floats", event("2024-03-05T09:30:00", false, "Mars/Olympus", "FREQ=DAILY"), std::nullopt, std::nullopt,
       "DTSTART:20240305T093000\nRRULE:FREQ=DAILY"},
      {"UTC start keeps one Z", event("2024-03-05T09:30:00Z", false, "Mars/Olympus", std::nullopt), std::nullopt,
       std::nullopt, "DTSTART:20240305T093000Z"},
      {"all-day dates", event("2024-03-05", true, std::nullopt, "FREQ=DAILY;UNTIL=20240310"), "2024-03-07, 2024-03-08",
       "2024-03-20", "DTSTART;VALUE=DATE:20240305\nRRULE:FREQ=DAILY;UNTIL=20240310T235959\nEXDATE;VALUE=DATE:20240307,20240308\nRDATE;VALUE=DATE:20240320"},
      // A rule stored with its property name gets one prefix, not two.
      {"stored prefix", event("2024-03-05T09:30:00Z", false, std::nullopt, "RRULE:FREQ=WEEKLY"), std::nullopt,
       std::nullopt, "DTSTART:20240305T093000Z\nRRULE:FREQ=WEEKLY"},
      // An instant among a zoned event's dates goes on a line of its own, without the zone.
      {"instant among zoned dates", event("2024-03-05T09:00:00", false, "Europe/Berlin", "FREQ=DAILY"),
       "2024-03-07T09:00:00,2024-03-08T08:00:00Z", std::nullopt,
       "DTSTART;TZID=Europe/Berlin:20240305T090000\nRRULE:FREQ=DAILY\nEXDATE;TZID=Europe/Berlin:20240307T090000\nEXDATE:20240308T080000Z"},
      {"corrupt UNTIL dropped, COUNT kept", event("2024-03-05T09:30:00Z", false, std::nullopt, "FREQ=DAILY;UNTIL=19700101T000000Z;COUNT=5"),
       std::nullopt, std::nullopt, "DTSTART:20240305T093000Z\nRRULE:FREQ=DAILY;COUNT=5"},
  };
  // Taken by value, because the table is const and the event is changed before it is built.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.event.exdate = c.exdate;
    c.event.rdate = c.rdate;
    EXPECT_EQ(rrule_input::build(c.event), c.expected);
  }
}

TEST(RruleInputTest, UntilVerdicts) {
  using rrule_input::judge_until;
  // An UNTIL at the very start of 1970 is judged corrupt, a verdict of its own, and not merely as
  // lying before the start.
  EXPECT_TRUE(std::holds_alternative<rrule_input::Corrupt>(
      judge_until("FREQ=DAILY;UNTIL=19700101T000000Z", "2024-03-05T09:30:00Z", false, std::nullopt)));
  // Ends four days before the series starts: a readable date that leaves the rule without an
  // occurrence.
  EXPECT_TRUE(std::holds_alternative<rrule_input::BeforeStart>(
      judge_until("FREQ=DAILY;UNTIL=20240301T000000Z", "2024-03-05T09:30:00Z", false, std::nullopt)));
  // A date written with dashes is let through although 1971 lies long before the start.
  EXPECT_TRUE(std::holds_alternative<rrule_input::Plausible>(
      judge_until("FREQ=DAILY;UNTIL=1971-01-01", "2024-03-05T09:30:00Z", false, std::nullopt)));
  // A zoned start is compared as its UTC instant: 09:00 in Seoul is 00:00Z.
  EXPECT_TRUE(std::holds_alternative<rrule_input::Plausible>(
      judge_until("FREQ=DAILY;UNTIL=20240305T000000Z", "2024-03-05T09:00:00", false, std::string("Asia/Seoul"))));
  // The part goes together with its semicolon. With neither UNTIL nor COUNT left, the weekly
  // series has no end.
  EXPECT_EQ(rrule_input::sanitize_rrule("RRULE:FREQ=WEEKLY;UNTIL=19700101T000000Z", "2024-03-05T09:30:00Z", false,
                                        std::nullopt, "ctx"),
            "RRULE:FREQ=WEEKLY");
  // The rule ends on 1 March and the start is 5 March, so nothing comes from the rule itself.
  auto empty = event("2024-03-05T09:30:00Z", false, std::nullopt, "FREQ=DAILY;UNTIL=20240301T000000Z");
  EXPECT_TRUE(rrule_input::is_empty_series(empty));
  // One extra date is enough to give the series an occurrence, with or without blanks around it.
  empty.rdate = " 2024-03-20T09:30:00Z ";
  EXPECT_FALSE(rrule_input::is_empty_series(empty));
  // A text of blanks holds no date and counts as having none.
  empty.rdate = "  ";
  EXPECT_TRUE(rrule_input::is_empty_series(empty));
  // An event without a rule still takes place once, so it is not an empty series.
  EXPECT_FALSE(rrule_input::is_empty_series(event("2024-03-05T09:30:00Z", false, std::nullopt, std::nullopt)));
}

}  // namespace
}  // namespace brimlet::calendar::recur_text

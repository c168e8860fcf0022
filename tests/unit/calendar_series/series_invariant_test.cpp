// Over generated series, with libical's expansion as the reference: the two halves of a split that changes only
// the summary make exactly the original occurrences, and an end at a point keeps exactly those before it.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <set>

#include "caldav/ical/resource_edits.h"
#include "calendar/exceptions.h"
#include "calendar/tz/zone.h"
#include "support/ical_oracle.h"
#include "support/zone_for_scope.h"

namespace brimlet::commands::calendar {
namespace {

namespace tz = brimlet::calendar::tz;
using Starts = std::vector<std::int64_t>;

constexpr std::int64_t kWindowFrom = 1798761600;  // 2027-01-01T00:00:00Z
constexpr std::int64_t kWindowTo = 1861920000;    // 2029-01-01T00:00:00Z

struct GeneratedSeries {
  const char* zone;   // none: all-day
  const char* start;  // compact wall time, or a date for all-day
  const char* rule;
};

std::string dtstart_line(const GeneratedSeries& s, const std::string& start) {
  if (s.zone == nullptr) return "DTSTART;VALUE=DATE:" + start;
  return std::string("DTSTART;TZID=") + s.zone + ":" + start;
}

Starts expand(const GeneratedSeries& s, const std::string& start, const std::string& rule) {
  auto starts = testing::oracle_starts(testing::oracle_vevent(dtstart_line(s, start) + "\nRRULE:" + rule), kWindowFrom,
                                       kWindowTo);
  EXPECT_TRUE(starts);
  return starts.value_or(Starts{});
}

// The stored start text of the master, as the store keeps it.
std::string stored_start(const GeneratedSeries& s) {
  const std::string c = s.start;
  if (s.zone == nullptr) return c.substr(0, 4) + "-" + c.substr(4, 2) + "-" + c.substr(6, 2);
  return c.substr(0, 4) + "-" + c.substr(4, 2) + "-" + c.substr(6, 2) + "T" + c.substr(9, 2) + ":" + c.substr(11, 2) +
         ":" + c.substr(13, 2);
}

// The occurrence's start as the new half's DTSTART: wall time in the zone, or the UTC date of an all-day one.
std::string start_at(const GeneratedSeries& s, std::int64_t instant) {
  const tz::Instant at{std::chrono::seconds{instant}};
  if (s.zone == nullptr) return fmt::format("{:%Y%m%d}", at);
  const auto wall = tz::to_wall(*tz::find(s.zone), at);
  return fmt::format("{:%Y%m%dT%H%M%S}", tz::Instant{wall.time_since_epoch()});
}

TEST(SeriesInvariant, SplitHalvesMakeTheOriginalAndAnEndKeepsWhatCameBefore) {
  testing::ZoneForScope in("UTC");
  tz::set_local_zone(tz::Zone::utc());
  const GeneratedSeries series[] = {
      // Across the spring change (28 March in Berlin, 14 March in New York) and the autumn one.
      {"Europe/Berlin", "20270320T090000", "FREQ=DAILY;COUNT=20"},
      {"Europe/Berlin", "20270320T090000", "FREQ=DAILY;UNTIL=20270410T070000Z"},
      {"Europe/Berlin", "20271020T090000", "FREQ=DAILY"},
      {"Europe/Berlin", "20270301T183000", "FREQ=WEEKLY;BYDAY=MO,TH;COUNT=15"},
      {"America/New_York", "20270308T090000", "FREQ=DAILY;COUNT=14"},
      {"America/New_York", "20271101T083000", "FREQ=WEEKLY;BYDAY=SU,WE;UNTIL=20271231T000000Z"},
      {"America/New_York", "20270301T090000", "FREQ=WEEKLY"},
      {nullptr, "20270325", "FREQ=DAILY;COUNT=10"},
      {nullptr, "20270301", "FREQ=WEEKLY;BYDAY=FR;UNTIL=20270601"},
  };
  for (const auto& s : series) {
    SCOPED_TRACE(std::string(s.zone ? s.zone : "all-day") + " " + s.start + " " + s.rule);
    const Starts original = expand(s, s.start, s.rule);
    ASSERT_GT(original.size(), 8u);
    brimlet::calendar::models::Event master;
    master.id = "m";
    master.uid = "u";
    master.dtstart = stored_start(s);
    master.all_day = s.zone == nullptr;
    if (s.zone) master.event_timezone = s.zone;
    master.rrule = s.rule;
    for (std::size_t k : {std::size_t{3}, std::size_t{7}}) {
      const std::int64_t point = original[k];
      const tz::Instant at{std::chrono::seconds{point}};
      auto until = caldav::ical::split_until_value(master.all_day, at);
      ASSERT_TRUE(until);
      const Starts before = expand(s, s.start, caldav::ical::set_rrule_until(s.rule, *until));
      EXPECT_EQ(before, Starts(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(k))) << "end at " << k;

      auto carried = brimlet::calendar::recurrence::carry_termination(s.rule, master, at);
      ASSERT_TRUE(carried) << carried.error();
      const Starts after = expand(s, start_at(s, point), *carried);
      std::vector<std::int64_t> both = before;
      both.insert(both.end(), after.begin(), after.end());
      EXPECT_EQ(both, original) << "split at " << k << " carried " << *carried;
    }
  }
  tz::set_local_zone(std::nullopt);
}

}  // namespace
}  // namespace brimlet::commands::calendar

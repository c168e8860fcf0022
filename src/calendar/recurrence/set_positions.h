#pragma once
// The occurrences of a daily, weekly, monthly or yearly rule with BYSETPOS. RFC 5545 picks the positions from the
// whole set of one interval, after every BY part has spread it: libical picks them among days, before the hours,
// minutes and seconds (a yearly rule of every second of the day picked at -1 came out as every second), and over a
// week started at DTSTART. Here an interval's set is its days (those the BY parts of days keep) times its times of
// day (BYHOUR x BYMINUTE x BYSECOND), both in order, so a position is found by arithmetic: a year of seconds is
// 31 million occurrences a position picks from without any of them being made. Only the expander includes this.
#include <libical/ical.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "calendar/recurrence/rule_steps.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::recurrence {

// Wall times in order from DTSTART, those before it dropped (its interval's set counts them all the same), COUNT
// and UNTIL (a wall time of the same frame) applied; without COUNT the walk starts at the interval holding `near`.
class SetPositionSteps {
 public:
  SetPositionSteps(const icalrecurrencetype& rule, tz::Wall dtstart, bool all_day, tz::Wall near,
                   ThreadCpuClock::time_point deadline = ThreadCpuClock::time_point::max());
  std::optional<tz::Wall> next();
  // Intervals passed without an occurrence beyond the bound, or the time ran out: the rule may have more.
  bool gave_up() const { return gave_up_; }

  static constexpr std::int64_t kMostBareIntervals = 200'000;

 private:
  void fill_interval();
  // The days of interval `index_` before the BY parts judge them; none past the year 9999.
  std::vector<std::chrono::local_days> interval_days() const;
  bool day_kept(std::chrono::local_days day) const;

  icalrecurrencetype rule_;
  tz::Wall dtstart_;
  std::chrono::local_days first_day_;  // DTSTART's day
  std::chrono::local_days first_week_;  // the first day of DTSTART's week, by WKST
  int interval_ = 1;
  std::int64_t index_ = 0;  // the interval being read, counted from DTSTART's
  std::optional<tz::Wall> until_;
  std::int64_t left_ = -1;  // occurrences COUNT still allows; -1 without COUNT
  std::vector<int> hours_, minutes_, seconds_, positions_;
  std::vector<tz::Wall> pending_;
  std::size_t at_ = 0;
  bool gave_up_ = false, done_ = false, yielded_ = false;
  ThreadCpuClock::time_point deadline_;
};

}  // namespace brimlet::calendar::recurrence

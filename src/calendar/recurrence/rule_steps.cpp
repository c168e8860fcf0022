/*
 * Turns a rule into steps on a grid of wall times laid out from DTSTART, and lists the occurrences
 * of rules finer than a day. SubDailySteps multiplies a step number by a fixed length, asks
 * step_kept whether that step survives, spreads it over the listed minutes and seconds, and
 * applies BYSETPOS. next() hands out the resulting batch one by one and calls fill_step for
 * another when it runs dry. The object only moves forward: once it is done, each further call
 * returns nothing, and gave_up() tells a cut walk from a finished one.
 */
#include "calendar/recurrence/rule_steps.h"

#include <algorithm>

namespace brimlet::calendar::recurrence {
namespace {

using namespace std::chrono;

// The list carries no length: the scan ends at the ICAL_RECURRENCE_ARRAY_MAX marker, which
// therefore has to be there.
bool listed(const short* list, int value) {
  for (int i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (list[i] == value) return true;
  return false;
}


// A date becomes midnight of its day. The zone is not read, so the time must already be in the
// frame it will be compared in.
tz::Wall from_ical_wall(const icaltimetype& t) {
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  return tz::Wall{local_days{ymd}.time_since_epoch()} + hours{t.is_date ? 0 : t.hour} +
         minutes{t.is_date ? 0 : t.minute} + seconds{t.is_date ? 0 : t.second};
}

}  // namespace

std::vector<int> by_values(const short* list) {
  std::vector<int> out;
  for (int i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(list[i]);
  // Sorted values let fill_step produce its occurrences in order, and dropping repeats keeps one
  // moment from being listed and counted twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool by_given(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

std::optional<seconds> fixed_step(const icalrecurrencetype& rule) {
  // An interval under 1 counts as 1, so the step is never zero and the constructor can divide by
  // it.
  const auto interval = std::max<int>(rule.interval, 1);
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return seconds{interval};
    case ICAL_MINUTELY_RECURRENCE: return minutes{interval};
    case ICAL_HOURLY_RECURRENCE: return hours{interval};
    case ICAL_DAILY_RECURRENCE: return days{interval};
    case ICAL_WEEKLY_RECURRENCE: return weeks{interval};
    default: return std::nullopt;
  }
}

bool one_per_step(const icalrecurrencetype& rule) {
  const short* lists[] = {rule.by_second, rule.by_minute,  rule.by_hour,    rule.by_day,    rule.by_month_day,
                          rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos};
  for (const short* list : lists)
    if (list[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
  return true;
}

bool step_kept(const icalrecurrencetype& rule, tz::Wall wall) {
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss time{wall - day};
  const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  if (rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    bool found = false;
    for (int i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      found = found || icalrecurrencetype_month_month(rule.by_month[i]) == month;
    if (!found) return false;
  }
  if (rule.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int last = static_cast<int>(static_cast<unsigned>(year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day()));
    // Negative values count from the end: in a month of 31 days, day 31 gives 31 - 31 - 1 = -1 and
    // day 30 gives -2.
    if (!listed(rule.by_month_day, d) && !listed(rule.by_month_day, d - last - 1)) return false;
  }
  if (rule.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    const auto first = local_days{ymd.year() / January / 1};
    const int n = static_cast<int>((day - first).count()) + 1;
    const int length = ymd.year().is_leap() ? 366 : 365;
    if (!listed(rule.by_year_day, n) && !listed(rule.by_year_day, n - length - 1)) return false;
  }
  // A week's BYDAY spreads the step over the days of its week, so any week is kept (a rule with BYSETPOS, which
  // picks among them, is stepped by whole intervals elsewhere).
  const bool spreads_week = rule.freq == ICAL_WEEKLY_RECURRENCE;
  if (!spreads_week && rule.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    const int day_of_week = static_cast<int>(std::chrono::weekday{day}.c_encoding()) + 1;  // 1 = Sunday
    bool found = false;
    for (int i = 0; rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      found = found || static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) == day_of_week;
    if (!found) return false;
  }
  const bool hourly_or_finer = rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                               rule.freq == ICAL_SECONDLY_RECURRENCE;
  // In a daily or longer rule BYHOUR names times within the day and drops no step, so it is not
  // tested there; the tests of minutes and seconds below follow the same split.
  if (hourly_or_finer && rule.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX &&
      !listed(rule.by_hour, static_cast<int>(time.hours().count())))
    return false;
  const bool minutely_or_finer = rule.freq == ICAL_MINUTELY_RECURRENCE || rule.freq == ICAL_SECONDLY_RECURRENCE;
  if (minutely_or_finer && rule.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX &&
      !listed(rule.by_minute, static_cast<int>(time.minutes().count())))
    return false;
  if (rule.freq == ICAL_SECONDLY_RECURRENCE && rule.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX &&
      !listed(rule.by_second, static_cast<int>(time.seconds().count())))
    return false;
  return true;
}

bool is_sub_daily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

SubDailySteps::SubDailySteps(const icalrecurrencetype& rule, tz::Wall dtstart, tz::Wall near,
                             ThreadCpuClock::time_point deadline)
    : rule_(rule), dtstart_(dtstart), step_(fixed_step(rule).value_or(hours{1})), deadline_(deadline) {
  if (!icaltime_is_null_time(rule_.until)) until_ = from_ical_wall(rule_.until);
  if (rule_.count > 0) left_ = rule_.count;
  if (rule_.freq == ICAL_HOURLY_RECURRENCE && by_given(rule_.by_minute)) minutes_ = by_values(rule_.by_minute);
  if (rule_.freq != ICAL_SECONDLY_RECURRENCE && by_given(rule_.by_second)) seconds_ = by_values(rule_.by_second);
  // Without COUNT any step is a place to start; with one, only where every step is one occurrence can the steps
  // skipped be counted.
  if (near > dtstart_ && (left_ < 0 || one_per_step(rule_))) {
    // The division rounds down to the last step not after `near`. From 09:00 in steps of 2 hours,
    // a `near` of 14:30 skips 2 steps and starts at 13:00; a COUNT of 5 then has 3 left.
    const std::int64_t skipped = (near - dtstart_) / step_;
    if (left_ >= 0) left_ = std::max<std::int64_t>(left_ - skipped, 0);
    index_ = skipped;
  }
  if (left_ == 0) done_ = true;
}

// The occurrences of the step at `index_`, in order, into `pending_`.
void SubDailySteps::fill_step() {
  pending_.clear();
  at_ = 0;
  const tz::Wall step_at = dtstart_ + index_ * step_;
  if (!step_kept(rule_, step_at)) return;
  if (minutes_.empty() && seconds_.empty()) {
    pending_.push_back(step_at);
  } else {
    // The step spreads over its hour (BYMINUTE, BYSECOND) or its minute (BYSECOND).
    const auto day = floor<days>(step_at);
    const hh_mm_ss time{step_at - day};
    const std::vector<int> own_minute{static_cast<int>(time.minutes().count())};
    const std::vector<int> own_second{static_cast<int>(time.seconds().count())};
    const auto& ms = minutes_.empty() ? own_minute : minutes_;
    const auto& ss = seconds_.empty() ? own_second : seconds_;
    // A listed minute replaces the step's own: with BYMINUTE=0,30 a step at 10:15 gives 10:00 and
    // 10:30. If that is the first step, next() drops 10:00 as earlier than DTSTART.
    for (int m : ms)
      for (int s : ss) pending_.push_back(day + time.hours() + minutes{m} + seconds{s});
  }
  if (by_given(rule_.by_set_pos)) {
    std::vector<tz::Wall> chosen;
    const int n = static_cast<int>(pending_.size());
    for (int i = 0; rule_.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int pos = rule_.by_set_pos[i];
      // Position 1 is index 0. Among 4 candidates -1 is index 3, and -5 gives -1, which the range
      // test drops.
      const int at = pos > 0 ? pos - 1 : n + pos;
      if (pos != 0 && at >= 0 && at < n) chosen.push_back(pending_[static_cast<std::size_t>(at)]);
    }
    // Positions may be written in any order and may name one place twice, as 1 and -4 do among 4
    // candidates.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    pending_ = std::move(chosen);
  }
}

std::optional<tz::Wall> SubDailySteps::next() {
  std::int64_t bare = 0;
  while (!done_) {
    while (at_ < pending_.size()) {
      const tz::Wall wall = pending_[at_++];
      // This must stay ahead of the COUNT handling, so that a time before DTSTART uses up none of
      // it.
      if (wall < dtstart_) continue;
      if (until_ && wall > *until_) {
        done_ = true;
        return std::nullopt;
      }
      if (left_ == 0) {
        done_ = true;
        return std::nullopt;
      }
      if (left_ > 0) --left_;
      yielded_ = true;
      return wall;
    }
    // Ends a walk whose steps are all dropped, where no occurrence would ever meet the UNTIL test
    // above. An occurrence can precede its step by less than an hour, so nothing up to UNTIL is
    // lost beyond the day's margin.
    if (until_ && dtstart_ + index_ * step_ > *until_ + days{1}) {
      done_ = true;
      break;
    }
    // The clock is read once in a while: a step costs far less than reading it.
    if (++bare > kMostBareSteps || (!yielded_ && bare % 4096 == 0 && ThreadCpuClock::now() >= deadline_)) {
      gave_up_ = true;
      done_ = true;
      break;
    }
    fill_step();
    ++index_;
  }
  return std::nullopt;
}

}  // namespace brimlet::calendar::recurrence

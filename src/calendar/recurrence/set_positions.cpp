/*
 * Lists the occurrences of a rule with BYSETPOS by walking whole days, weeks, months or years from
 * the start. For each interval, interval_days gives its dates, day_kept filters them, and
 * fill_interval picks the wanted positions from the kept days combined with the times of day.
 * next() returns those picks in order and moves to the following interval when they are used up.
 * The constructor fixes the times of day, the positions and the first interval, and the later
 * steps rely on these staying sorted and free of repeats.
 */
#include "calendar/recurrence/set_positions.h"

#include <algorithm>

namespace brimlet::calendar::recurrence {
namespace {

using namespace std::chrono;

// libical's weekdays: Sunday 1 to Saturday 7.
int ical_weekday(local_days day) { return static_cast<int>(std::chrono::weekday{day}.c_encoding()) + 1; }

int last_day_of(const year_month_day& ymd) {
  return static_cast<int>(static_cast<unsigned>(year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day()));
}

// The values of a time part, or the start's own where the rule gives none.
std::vector<int> time_part(const short* list, int own, int most) {
  std::vector<int> out = by_given(list) ? by_values(list) : std::vector<int>{own};
  // This may leave the list empty. The interval then has zero candidates, and fill_interval skips
  // each position before it divides by a zero size.
  std::erase_if(out, [most](int v) { return v < 0 || v > most; });
  return out;
}

bool listed_value(const short* list, int value) {
  for (int i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (list[i] == value) return true;
  return false;
}

}  // namespace

SetPositionSteps::SetPositionSteps(const icalrecurrencetype& rule, tz::Wall dtstart, bool all_day, tz::Wall near,
                                   ThreadCpuClock::time_point deadline)
    : rule_(rule), dtstart_(dtstart), first_day_(floor<days>(dtstart)), interval_(std::max<int>(rule.interval, 1)),
      deadline_(deadline) {
  const int week_start = rule_.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : static_cast<int>(rule_.week_start);
  // Steps back to the first day of the start's week. With weeks from Monday (2), a Wednesday (4)
  // goes back 2 days and a Sunday (1) goes back (1 - 2 + 7) % 7 = 6.
  first_week_ = first_day_ - days{(ical_weekday(first_day_) - week_start + 7) % 7};
  if (!icaltime_is_null_time(rule_.until)) {
    const year_month_day ymd{year{rule_.until.year}, month{static_cast<unsigned>(rule_.until.month)},
                             day{static_cast<unsigned>(rule_.until.day)}};
    until_ = tz::Wall{local_days{ymd}} + (rule_.until.is_date ? seconds{0}
                                                              : hours{rule_.until.hour} + minutes{rule_.until.minute} +
                                                                    seconds{rule_.until.second});
  }
  if (rule_.count > 0) left_ = rule_.count;
  const hh_mm_ss own{dtstart - first_day_};
  // An all-day series has a single time, midnight, so its positions count days alone.
  hours_ = all_day ? std::vector<int>{0} : time_part(rule_.by_hour, static_cast<int>(own.hours().count()), 23);
  minutes_ = all_day ? std::vector<int>{0} : time_part(rule_.by_minute, static_cast<int>(own.minutes().count()), 59);
  // A leap second has no wall time of its own here.
  seconds_ = all_day ? std::vector<int>{0} : time_part(rule_.by_second, static_cast<int>(own.seconds().count()), 59);
  positions_ = by_values(rule_.by_set_pos);
  std::erase(positions_, 0);
  // Without COUNT any interval is a place to start: those before the one holding `near` end before it.
  if (left_ < 0 && near > dtstart_) {
    const local_days target = floor<days>(near);
    const year_month_day a{first_day_}, b{target};
    std::int64_t units = 0;
    switch (rule_.freq) {
      case ICAL_DAILY_RECURRENCE: units = (target - first_day_).count(); break;
      case ICAL_WEEKLY_RECURRENCE: units = (target - first_week_).count() / 7; break;
      case ICAL_MONTHLY_RECURRENCE: units = (year_month{b.year(), b.month()} - year_month{a.year(), a.month()}).count(); break;
      default: units = static_cast<int>(b.year()) - static_cast<int>(a.year()); break;
    }
    // Rounds down to a whole interval: for every second month from January, a `near` in June is 5
    // months on, 5 / 2 = 2, and the walk starts at May.
    index_ = std::max<std::int64_t>(units / interval_, 0);
  }
}

std::vector<local_days> SetPositionSteps::interval_days() const {
  std::vector<local_days> out;
  const std::int64_t units = index_ * interval_;
  const year_month_day first{first_day_};
  // Past the years a date has here (before a year's arithmetic could overflow).
  const std::int64_t years_on = rule_.freq == ICAL_DAILY_RECURRENCE    ? units / 366
                                : rule_.freq == ICAL_WEEKLY_RECURRENCE  ? units * 7 / 366
                                : rule_.freq == ICAL_MONTHLY_RECURRENCE ? units / 12
                                                                        : units;
  // Dividing days by 366 can only underestimate the years passed, so this coarse test cuts no
  // valid interval; the exact test follows once `from` is known. The empty result tells
  // fill_interval to end the walk.
  if (static_cast<int>(first.year()) + years_on > 9999) return out;
  local_days from, to;  // [from, to)
  switch (rule_.freq) {
    case ICAL_DAILY_RECURRENCE:
      from = first_day_ + days{units};
      to = from + days{1};
      break;
    case ICAL_WEEKLY_RECURRENCE:
      from = first_week_ + days{7 * units};
      to = from + days{7};
      break;
    case ICAL_MONTHLY_RECURRENCE: {
      // Works on year and month alone, so a start on the 31st causes no invalid date here;
      // November plus 3 months carries into February of the next year.
      const year_month ym = year_month{first.year(), first.month()} + months{units};
      from = local_days{ym / 1};
      to = local_days{(ym + months{1}) / 1};
      break;
    }
    default: {
      const year y = first.year() + years{units};
      from = local_days{y / January / 1};
      to = local_days{(y + years{1}) / January / 1};
      break;
    }
  }
  if (year_month_day{from}.year() > year{9999}) return out;
  for (local_days d = from; d < to; d += days{1}) out.push_back(d);
  return out;
}

// The parts narrow each other: a day has to pass the months, the month days, the year days and the
// weekdays, as far as the rule gives them.
bool SetPositionSteps::day_kept(local_days day) const {
  const year_month_day ymd{day};
  const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int last = last_day_of(ymd);
  const int n = static_cast<int>((day - local_days{ymd.year() / January / 1}).count()) + 1;
  const int length = ymd.year().is_leap() ? 366 : 365;
  const bool by_month = by_given(rule_.by_month);
  if (by_month) {
    bool found = false;
    for (int i = 0; rule_.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      found = found || icalrecurrencetype_month_month(rule_.by_month[i]) == m;
    if (!found) return false;
  }
  const bool by_month_day = by_given(rule_.by_month_day), by_year_day = by_given(rule_.by_year_day),
             by_day = by_given(rule_.by_day);
  if (by_month_day && !listed_value(rule_.by_month_day, d) && !listed_value(rule_.by_month_day, d - last - 1))
    return false;
  if (by_year_day && !listed_value(rule_.by_year_day, n) && !listed_value(rule_.by_year_day, n - length - 1))
    return false;
  if (by_day) {
    // An ordinal counts within the month in a monthly rule and in a yearly one given months, else within the year.
    const bool in_month = rule_.freq == ICAL_MONTHLY_RECURRENCE || by_month;
    // Blocks of seven give the ordinal from either end. In a month of 31 days, the 25th is (25 -
    // 1) / 7 + 1 = 4 from the front and (31 - 25) / 7 + 1 = 1 from the back, so both "4" and "-1"
    // match it.
    const int forward = in_month ? (d - 1) / 7 + 1 : (n - 1) / 7 + 1;
    const int backward = in_month ? (last - d) / 7 + 1 : (length - n) / 7 + 1;
    bool found = false;
    for (int i = 0; rule_.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !found; ++i) {
      const int position = icalrecurrencetype_day_position(rule_.by_day[i]);
      if (static_cast<int>(icalrecurrencetype_day_day_of_week(rule_.by_day[i])) != ical_weekday(day)) continue;
      // Position 0 means the item has no ordinal and takes that weekday wherever it falls in the
      // interval.
      found = position == 0 || position == forward || -position == backward;
    }
    if (!found) return false;
  }
  if (by_month_day || by_year_day || by_day) return true;
  // No part names days: the start's own day of the interval.
  const year_month_day own{first_day_};
  switch (rule_.freq) {
    // Days are compared, not moved: a yearly rule from 29 February keeps nothing in a common year,
    // and a monthly one from the 31st keeps nothing in a shorter month.
    case ICAL_YEARLY_RECURRENCE: return (by_month || ymd.month() == own.month()) && ymd.day() == own.day();
    case ICAL_MONTHLY_RECURRENCE: return ymd.day() == own.day();
    case ICAL_WEEKLY_RECURRENCE: return ical_weekday(day) == ical_weekday(first_day_);
    default: return true;
  }
}

// The positions of interval `index_` into `pending_`, in order.
void SetPositionSteps::fill_interval() {
  pending_.clear();
  at_ = 0;
  const auto candidates = interval_days();
  // Later intervals begin later still, so the whole walk can end here. An interval that merely
  // keeps no days does not end it.
  if (candidates.empty() || (until_ && tz::Wall{candidates.front()} > *until_)) {
    done_ = true;
    return;
  }
  std::vector<local_days> kept;
  for (const auto day : candidates)
    if (day_kept(day)) kept.push_back(day);
  // The candidates are numbered, not built, since a year of single seconds would be a huge list.
  // With hours 9 and 17, one minute and one second, per_day is 2; 3 kept days make 6 candidates,
  // and position -1 is number 5: day 5 / 2 = 2, the third, and hour 5 % 2 = 1, which is 17.
  const auto per_minute = static_cast<std::int64_t>(seconds_.size());
  const auto per_hour = per_minute * static_cast<std::int64_t>(minutes_.size());
  const auto per_day = per_hour * static_cast<std::int64_t>(hours_.size());
  const auto size = per_day * static_cast<std::int64_t>(kept.size());
  for (const int position : positions_) {
    const std::int64_t at = position > 0 ? position - 1 : size + position;
    if (at < 0 || at >= size) continue;
    const std::int64_t of_day = at % per_day;
    pending_.push_back(tz::Wall{kept[static_cast<std::size_t>(at / per_day)]} +
                       hours{hours_[static_cast<std::size_t>(of_day / per_hour)]} +
                       minutes{minutes_[static_cast<std::size_t>(of_day % per_hour / per_minute)]} +
                       seconds{seconds_[static_cast<std::size_t>(of_day % per_minute)]});
  }
  // Sorted positions put -1 ahead of 1 although it names the later time, and two positions can
  // meet on one candidate, as 1 and -1 do when there is just one.
  std::sort(pending_.begin(), pending_.end());
  pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
}

std::optional<tz::Wall> SetPositionSteps::next() {
  std::int64_t bare = 0;
  while (!done_) {
    while (at_ < pending_.size()) {
      const tz::Wall wall = pending_[at_++];
      // The start's own interval can hold picks from before DTSTART; they are passed over without
      // using up COUNT.
      if (wall < dtstart_) continue;
      if ((until_ && wall > *until_) || left_ == 0) {
        done_ = true;
        return std::nullopt;
      }
      if (left_ > 0) --left_;
      yielded_ = true;
      return wall;
    }
    // The clock is read once in a while: an interval costs far less than reading it.
    if (++bare > kMostBareIntervals || (!yielded_ && bare % 256 == 0 && ThreadCpuClock::now() >= deadline_)) {
      gave_up_ = true;
      done_ = true;
      break;
    }
    fill_interval();
    // fill_interval reads `index_`, so it moves on only after the fill; otherwise the first
    // interval would be skipped.
    ++index_;
  }
  return std::nullopt;
}

}  // namespace brimlet::calendar::recurrence

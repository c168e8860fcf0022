#include "calendar/recurrence/expander.h"
#include "calendar/recurrence/rule_limits.h"
#include "calendar/recurrence/rule_steps.h"
#include "calendar/recurrence/set_positions.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace brimlet::calendar::recurrence {
namespace {

using namespace std::chrono;

std::optional<int> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Value {
  tz::Wall wall{};
  bool date = false;
  bool utc = false;
};

std::optional<Value> read_value(std::string_view text) {
  Value v;
  if (text.ends_with('Z')) {
    v.utc = true;
    text.remove_suffix(1);
  }
  if (text.size() != 8 && (text.size() != 15 || text[8] != 'T')) return std::nullopt;
  auto y = digits(text.substr(0, 4)), m = digits(text.substr(4, 2)), d = digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  v.wall = tz::Wall{local_days{date}.time_since_epoch()};
  if (text.size() == 8) {
    v.date = true;
    return v;
  }
  auto h = digits(text.substr(9, 2)), mi = digits(text.substr(11, 2)), s = digits(text.substr(13, 2));
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  v.wall += hours{*h} + minutes{*mi} + seconds{*s};
  return v;
}

// A wall time in a zone as one instant: the earlier of two, and a skipped hour read an hour later.
tz::Instant instant_in(const tz::Zone& zone, tz::Wall wall) {
  const auto resolved = tz::resolve(zone, wall);
  if (auto first = resolved.earliest()) return *first;
  if (auto later = tz::resolve(zone, wall + hours{1}).earliest()) return *later;
  return tz::Instant{wall.time_since_epoch()} - zone.offset_at(tz::Instant{wall.time_since_epoch()});
}

struct Line {
  std::string_view name, params, value;
};

std::optional<Line> split_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Line out;
  std::string_view head = line.substr(0, colon);
  out.value = line.substr(colon + 1);
  const auto semi = head.find(';');
  out.name = head.substr(0, semi);
  if (semi != std::string_view::npos) out.params = head.substr(semi + 1);
  return out;
}

std::optional<std::string_view> param(std::string_view params, std::string_view name) {
  while (!params.empty()) {
    const auto end = params.find(';');
    const std::string_view p = params.substr(0, end);
    if (p.size() > name.size() && p.starts_with(name) && p[name.size()] == '=') return p.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The instants of an EXDATE or RDATE line; none, with the reason in `error`, when one cannot be read. A period
// of an RDATE line ("start/end", both in the line's frame) adds its end to `period_ends`.
std::optional<std::vector<tz::Instant>> read_list(const Line& line, std::string& error,
                                                  std::map<tz::Instant, tz::Instant>* period_ends = nullptr) {
  std::optional<tz::Zone> zone;
  if (auto tzid = param(line.params, "TZID")) {
    zone = tz::find(*tzid);
    if (!zone) {
      error = "unknown TZID '" + std::string(*tzid) + "'";
      return std::nullopt;
    }
  }
  const auto instant_of = [&](const Value& v) {
    return v.utc ? tz::Instant{v.wall.time_since_epoch()} : instant_in(zone ? *zone : tz::local_zone(), v.wall);
  };
  std::vector<tz::Instant> out;
  std::string_view rest = line.value;
  while (true) {
    const auto end = rest.find(',');
    const std::string_view item = rest.substr(0, end);
    const auto slash = period_ends ? item.find('/') : std::string_view::npos;
    auto v = read_value(item.substr(0, slash));
    if (!v) {
      error = "invalid " + std::string(line.name) + " value '" + std::string(item) + "'";
      return std::nullopt;
    }
    out.push_back(instant_of(*v));
    if (slash != std::string_view::npos) {
      const auto until = read_value(item.substr(slash + 1));
      if (!until || until->date) {
        error = "invalid " + std::string(line.name) + " period '" + std::string(item) + "'";
        return std::nullopt;
      }
      // Of two periods that start together the longer one stands.
      if (const auto period_end = instant_of(*until); period_end > out.back()) {
        auto [at, fresh] = period_ends->emplace(out.back(), period_end);
        if (!fresh) at->second = std::max(at->second, period_end);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

icaltimetype to_ical(tz::Wall wall, bool date) {
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss time{wall - day};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.is_date = date ? 1 : 0;
  if (!date) {
    t.hour = static_cast<int>(time.hours().count());
    t.minute = static_cast<int>(time.minutes().count());
    t.second = static_cast<int>(time.seconds().count());
  }
  return t;
}

tz::Wall from_ical(const icaltimetype& t) {
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  return tz::Wall{local_days{ymd}.time_since_epoch()} + hours{t.is_date ? 0 : t.hour} +
         minutes{t.is_date ? 0 : t.minute} + seconds{t.is_date ? 0 : t.second};
}

// Steps searched back from the window for one the rule keeps before the iterator runs from DTSTART instead.
constexpr std::int64_t kMostStepsSearched = 2'000'000;

// Where libical's iterator may start instead of DTSTART, for days and weeks: a step reached from DTSTART in whole
// intervals, at or before `target`, that the rule keeps (its own jump restarts the interval from the jump point, and
// started on a step the rule drops it skips ahead by its own reckoning). `rule` may lose the steps jumped from its
// COUNT; none when the iterator must run from DTSTART (a COUNT it cannot skip, or no such step before the target).
struct Jump {
  tz::Wall start;
  bool exhausted = false;  // the COUNT ends before the target
};
std::optional<Jump> grid_jump(icalrecurrencetype& rule, tz::Wall start, tz::Wall target) {
  const auto step = fixed_step(rule);
  if (!step || target <= start) return std::nullopt;
  if (rule.count > 0 && !one_per_step(rule)) return std::nullopt;
  auto steps = static_cast<std::int64_t>((target - start) / *step);
  if (steps <= 0) return std::nullopt;
  if (rule.count > 0) {
    if (steps >= rule.count) return Jump{start, true};
    rule.count -= static_cast<int>(steps);
    return Jump{start + steps * *step};
  }
  for (std::int64_t searched = 0; steps > 0 && searched < kMostStepsSearched; --steps, ++searched) {
    const tz::Wall at = start + steps * *step;
    if (step_kept(rule, at)) return Jump{at};
  }
  return std::nullopt;
}

// libical keeps its error state per process; rule parsing is serialised so that one caller's error is its own.
std::mutex& parse_mutex() {
  static std::mutex mutex;
  return mutex;
}

// libical copies a rule's RSCALE name into the rule it reads and leaves freeing it to the reader.
struct ScaleNameFreed {
  icalrecurrencetype& rule;
  ~ScaleNameFreed() { std::free(rule.rscale); }
};

}  // namespace

tz::Zone RecurrenceSet::frame() const {
  if (zone) return *zone;
  if (utc) return tz::Zone::utc();
  return tz::local_zone();
}

std::optional<RecurrenceSet> read_set(std::string_view text, std::string& error) {
  const auto refuse = [&](std::string reason) {
    error = std::move(reason);
    return std::nullopt;
  };
  RecurrenceSet set;
  bool have_start = false;
  std::vector<Line> lists;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    auto line = split_line(raw);
    if (!line) return refuse("unreadable line '" + std::string(raw) + "'");
    if (line->name == "DTSTART") {
      auto v = read_value(line->value);
      if (!v) return refuse("invalid DTSTART value '" + std::string(line->value) + "'");
      set.start_wall = v->wall;
      set.all_day = v->date;
      set.utc = v->utc;
      if (auto tzid = param(line->params, "TZID")) {
        set.zone = tz::find(*tzid);
        if (!set.zone) return refuse("unknown TZID '" + std::string(*tzid) + "'");
      }
      have_start = true;
    } else if (line->name == "RRULE") {
      set.rrule = std::string(line->value);
    } else if (line->name == "EXDATE" || line->name == "RDATE") {
      lists.push_back(*line);
    } else {
      return refuse("unexpected property '" + std::string(line->name) + "'");
    }
  }
  if (!have_start) return refuse(std::string("no DTSTART"));
  for (const auto& line : lists) {
    const bool added = line.name == "RDATE";
    auto values = read_list(line, error, added ? &set.rdate_ends : nullptr);
    if (!values) return std::optional<RecurrenceSet>();
    auto& target = added ? set.rdates : set.exdates;
    target.insert(target.end(), values->begin(), values->end());
  }
  if (set.rrule && !rule_reads(*set.rrule)) return refuse("invalid RRULE '" + *set.rrule + "'");
  if (set.rrule) {
    if (auto why = why_not_expanded(*set.rrule)) return refuse("RRULE '" + *set.rrule + "' is not expanded: " + *why);
  }
  std::sort(set.exdates.begin(), set.exdates.end());
  return set;
}

bool rule_reads(std::string_view rrule) {
  const std::string text(rrule);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  std::lock_guard lock(parse_mutex());
  icalerror_clear_errno();
  auto rule = icalrecurrencetype_from_string(text.c_str());
  const ScaleNameFreed freed{rule};
  const bool read = rule.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  icalerror_clear_errno();
  return read;
}

#ifdef __cpp_lib_expected
std::expected<RecurrenceSet, std::string> parse_set(std::string_view text) {
  std::string error;
  auto set = read_set(text, error);
  if (!set) return std::unexpected(std::move(error));
  return std::move(*set);
}
#endif

bool surely_more_than(const RecurrenceSet& set, tz::Instant from, tz::Instant to, std::size_t limit) {
  if (!set.rrule || to <= from) return false;
  icalrecurrencetype rule;
  {
    std::lock_guard lock(parse_mutex());
    rule = icalrecurrencetype_from_string(set.rrule->c_str());
    icalerror_clear_errno();
  }
  const ScaleNameFreed freed{rule};
  const auto step = fixed_step(rule);
  if (!step || !one_per_step(rule)) return false;
  const tz::Zone frame = set.frame();
  // Wall times a day inside the window are inside it under any offset.
  tz::Wall low = std::max(tz::to_wall(frame, from) + days{1}, set.start_wall);
  tz::Wall high = tz::to_wall(frame, to) - days{1};
  if (!icaltime_is_null_time(rule.until)) {
    const tz::Wall until = rule.until.zone == icaltimezone_get_utc_timezone()
                               ? tz::to_wall(frame, tz::Instant{from_ical(rule.until).time_since_epoch()})
                               : from_ical(rule.until);
    high = std::min(high, until);
  }
  if (high <= low) return false;
  const std::int64_t first = (low - set.start_wall + *step - seconds{1}) / *step;
  const std::int64_t last = (high - set.start_wall) / *step;
  std::int64_t steps = last - first + 1;
  if (rule.count > 0) steps = std::min<std::int64_t>(steps, rule.count - first);
  // A skipped hour each year takes its wall times away (they fall on the hour after, which has its own).
  const std::int64_t years = duration_cast<days>(high - low).count() / 365 + 2;
  const std::int64_t step_seconds = std::max<std::int64_t>(step->count(), 1);
  const std::int64_t gap_steps = duration_cast<seconds>(hours{1}).count() / step_seconds + 1;
  steps -= years * gap_steps + static_cast<std::int64_t>(set.exdates.size());
  return steps > static_cast<std::int64_t>(limit);
}

Occurrences between(const RecurrenceSet& set, tz::Instant from, tz::Instant to, std::size_t limit) {
  Occurrences out;
  const tz::Zone frame = set.frame();
  std::vector<Occurrence> found;
  auto excluded = [&](tz::Instant instant) {
    return std::binary_search(set.exdates.begin(), set.exdates.end(), instant);
  };
  // `wall` is the instant's wall time when the caller knows it already.
  auto keep = [&](tz::Instant instant, std::optional<tz::Wall> wall = std::nullopt,
                  std::optional<tz::Wall> named = std::nullopt) {
    if (instant < from || instant > to || excluded(instant)) return;
    const tz::Wall seen = wall ? *wall : tz::to_wall(frame, instant);
    found.push_back({instant, seen, named ? *named : seen});
  };
  const tz::Instant first = set.utc ? tz::Instant{set.start_wall.time_since_epoch()} : instant_in(frame, set.start_wall);
  if (!set.rrule) {
    keep(first);
  } else {
    icalrecurrencetype rule;
    {
      std::lock_guard lock(parse_mutex());
      rule = icalrecurrencetype_from_string(set.rrule->c_str());
      icalerror_clear_errno();
    }
    const ScaleNameFreed freed{rule};
    // The iterator runs over floating wall times of the frame: a UTC UNTIL is moved into the frame first.
    if (!icaltime_is_null_time(rule.until) && rule.until.zone == icaltimezone_get_utc_timezone()) {
      const tz::Instant until = tz::Instant{from_ical(rule.until).time_since_epoch()};
      rule.until = to_ical(tz::to_wall(frame, until), set.all_day);
      rule.until.zone = nullptr;
    }
    // The iteration starts near the window where it can; a day's margin covers every offset. Rules counted in hours
    // or less step through the margin one by one, so theirs is the largest clock change there is.
    const auto margin = is_sub_daily(rule) ? duration_cast<seconds>(hours{3}) : duration_cast<seconds>(days{1});
    const auto target = tz::to_wall(frame, from) - margin;
    std::size_t iterations = 0;
    std::size_t kept = 0;
    const auto deadline = ThreadCpuClock::now() + kMostSteppingTime;
    // Wall times this far before the window cannot reach it under any offset: no need to resolve them.
    const tz::Wall early = tz::to_wall(frame, from) - 2 * margin;
    // One wall time of the rule; false once the iteration may stop.
    auto consider = [&](tz::Wall wall) {
      // The walk to the window is what the clock bounds; the occurrences kept are bounded by the limit.
      if (++iterations > kMaxIterations + limit ||
          (kept == 0 && iterations % 1024 == 0 && ThreadCpuClock::now() >= deadline)) {
        out.truncated = true;
        return false;
      }
      if (wall < early) return true;
      // A wall time that exists is its own instant's wall time; one in a skipped hour is read later.
      const auto exact = tz::resolve(frame, wall).earliest();
      const tz::Instant instant = exact ? *exact : instant_in(frame, wall);
      if (instant > to + days{1}) return false;
      const std::size_t before = found.size();
      keep(instant, exact ? std::optional<tz::Wall>(wall) : std::nullopt, wall);
      return !(found.size() > before && ++kept >= limit + 1);
    };
    if (is_sub_daily(rule)) {
      SubDailySteps steps(rule, set.start_wall, target, deadline);
      while (auto wall = steps.next())
        if (!consider(*wall)) break;
      if (steps.gave_up()) out.truncated = true;
    } else if (by_given(rule.by_set_pos)) {
      SetPositionSteps steps(rule, set.start_wall, set.all_day, target, deadline);
      while (auto wall = steps.next())
        if (!consider(*wall)) break;
      if (steps.gave_up()) out.truncated = true;
    } else {
      const auto jump = grid_jump(rule, set.start_wall, target);
      icalrecur_iterator* it = jump && jump->exhausted
                                   ? nullptr
                                   : icalrecur_iterator_new(rule, to_ical(jump ? jump->start : set.start_wall, set.all_day));
      if (it != nullptr) {
        // Months and years without COUNT: the iterator's own jump keeps their grid.
        if (!jump && rule.count == 0 && !fixed_step(rule) && target > set.start_wall)
          icalrecur_iterator_set_start(it, to_ical(target, set.all_day));
        while (true) {
          const icaltimetype next = icalrecur_iterator_next(it);
          if (icaltime_is_null_time(next)) break;
          if (!consider(from_ical(next))) break;
        }
        icalrecur_iterator_free(it);
      }
    }
  }
  for (const auto instant : set.rdates) keep(instant);
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) { return a.instant < b.instant; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Occurrence& a, const Occurrence& b) { return a.instant == b.instant; }),
              found.end());
  if (found.size() > limit) {
    found.resize(limit);
    out.truncated = true;
  }
  out.items = std::move(found);
  return out;
}

}  // namespace brimlet::calendar::recurrence

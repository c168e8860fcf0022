#pragma once
// The steps of a recurrence rule as wall times, for the expander: the length of a fixed step, which BY parts keep
// a step, and the whole iteration of rules counted in hours, minutes or seconds. libical's iterator leaves the
// grid DTSTART sets for such rules (after a run of dropped steps, and when started anywhere but DTSTART), so their
// occurrences are counted here; days and longer stay libical's. Only the expander includes this.
#include <libical/ical.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::recurrence {

// One step of a rule whose steps are all the same number of seconds of wall time; none for months and years.
std::optional<std::chrono::seconds> fixed_step(const icalrecurrencetype& rule);
// No BY part at all: each step of the rule is exactly one occurrence.
bool one_per_step(const icalrecurrencetype& rule);
// Whether a step at `wall` passes the rule's BY parts that keep or drop whole steps (those coarser than its
// frequency; the finer ones spread a step into several occurrences instead).
bool step_kept(const icalrecurrencetype& rule, tz::Wall wall);
bool is_sub_daily(const icalrecurrencetype& rule);
// A BY part's values, sorted, each once; and whether the rule gives the part at all.
std::vector<int> by_values(const short* list);
bool by_given(const short* list);

// The CPU time the calling thread has used: what bounds the stepping of a rule. Its wall time is no measure of the
// work: on a busy machine the same walk to a window took longer than the allowance, and a series a quiet machine
// lists was cut there with no occurrence at all.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return time_point(std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec));
  }
};

// The occurrences of an HOURLY, MINUTELY or SECONDLY rule from DTSTART, as wall times in order, starting at the
// last step at or before `near` when the rule allows (no COUNT, or a COUNT whose steps are one occurrence each).
// UNTIL, when set, is a wall time of the same frame.
class SubDailySteps {
 public:
  // Stepping that has found nothing yet ends (and gives up) once the thread's CPU time reaches `deadline`.
  SubDailySteps(const icalrecurrencetype& rule, tz::Wall dtstart, tz::Wall near,
                ThreadCpuClock::time_point deadline = ThreadCpuClock::time_point::max());
  std::optional<tz::Wall> next();
  // Steps taken without finding an occurrence passed the bound, or the time ran out: the rule may have more.
  bool gave_up() const { return gave_up_; }

  static constexpr std::int64_t kMostBareSteps = 20'000'000;

 private:
  void fill_step();
  icalrecurrencetype rule_;
  tz::Wall dtstart_;
  std::chrono::seconds step_;
  std::int64_t index_ = 0;  // the step being read, counted from DTSTART
  std::optional<tz::Wall> until_;
  std::int64_t left_ = -1;  // occurrences the COUNT still allows; -1 without COUNT
  std::vector<tz::Wall> pending_;
  std::size_t at_ = 0;
  bool gave_up_ = false;
  bool done_ = false;
  ThreadCpuClock::time_point deadline_;
  bool yielded_ = false;
  std::vector<int> minutes_, seconds_;  // the finer parts a step spreads into (empty: the step's own)
};

}  // namespace brimlet::calendar::recurrence

#include "calendar/reminders/alarm_schedule.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "calendar/reminders/candidates.h"
#include "calendar/reminders/near_series.h"
#include "logging/log.h"

namespace brimlet::calendar::reminders {
namespace {

using Trigger = caldav::ical::EventTrigger;

constexpr std::string_view kScheduleTarget = "brimlet_desktop_lib::calendar::reminders";

// The instants between which the pass's window holds an occurrence, by its bounds: from the look-ahead before its
// start to the look-behind after its end; an all-day one's from its local midnights, widened by the margin.
Instant enters(const InstanceWithAlarms& c) {
  if (!c.all_day) return c.begin - kLookAhead;
  return c.begin - std::chrono::seconds(c.local_offset) - kLookAhead - kAllDayMargin;
}
Instant leaves(const InstanceWithAlarms& c) {
  if (!c.all_day) return c.end + kLookBehind;
  return c.end - std::chrono::seconds(c.local_offset) + kLookBehind + kAllDayMargin;
}

}  // namespace

std::expected<void, std::string> AlarmSchedule::read(db::Connection& conn, Instant now, Seen seen) {
  const Instant until = now + kScheduleSpan;
  // A series that cannot be computed leaves the single events to ring; the next pass reads again.
  auto series = series_occurrences(conn, now, until);
  if (!series) logging::warn(kScheduleTarget, "[reminders] 반복 일정 occurrence 계산 실패: {}", series.error());
  auto listed = list_instances_with_alarms(conn, scan_window(now, until), series ? *series : std::string("[]"));
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Alarms at instants of their own ring with the occurrences that own them (InstantAlarmIndex).
  drop_instant_alarms(*listed);
  std::multimap<Instant, Entry> by_ring;
  for (auto& c : *listed) {
    if (c.self_partstat && ascii::ieq(*c.self_partstat, "DECLINED")) continue;
    const Instant from = enters(c), to = leaves(c);
    for (const Trigger& trigger : c.alarms) {
      const auto alarm = alarm_instant(c, trigger);
      if (!alarm) continue;
      const Instant rings = std::max(*alarm, from);
      if (rings > until || rings >= to) continue;
      Entry entry{c, *alarm, to};
      entry.occurrence.alarms = {trigger};
      by_ring.emplace(rings, std::move(entry));
    }
  }
  by_ring_ = std::move(by_ring);
  if (series)
    seen_ = std::move(seen);
  else
    seen_.reset();
  read_from_ = now;
  read_until_ = until;
  ++readings_;
  return {};
}

std::expected<AlarmSchedule::Due, std::string> AlarmSchedule::due(db::Connection& conn, Instant now) {
  std::lock_guard lock(mutex_);
  auto store = read_store_seen(conn);
  if (!store) return std::unexpected(std::move(store.error()));
  // Rows are only ever added with a higher id (AUTOINCREMENT): a write of occurrences moves the last one.
  auto last = db::query_int(conn, db::Cached{"SELECT MAX(id) FROM instances"});
  if (!last) return std::unexpected(last.error().text());
  Seen seen{std::move(*store), last->value_or(0)};
  if (seen_ != seen || now < read_from_ || now > read_until_) {
    if (auto done = read(conn, now, std::move(seen)); !done) {
      seen_.reset();  // read again at the next pass
      return std::unexpected(std::move(done.error()));
    }
  }
  Due out;
  auto it = by_ring_.begin();
  for (; it != by_ring_.end() && it->first <= now; ++it)
    if (now < it->second.leaves) out.candidates.push_back(it->second.occurrence);
  if (it != by_ring_.end()) out.next = it->first;
  return out;
}

void AlarmSchedule::settle(Instant now, const std::set<LedgerKey>& settled) {
  std::lock_guard lock(mutex_);
  const auto last = by_ring_.upper_bound(now);
  for (auto it = by_ring_.begin(); it != last;) {
    const Entry& e = it->second;
    // Rung, held by the ledger, out of the window, or ended and later than the lateness limit: it rings no more.
    const bool done = settled.contains(ledger_key(e.occurrence, e.alarm)) || now >= e.leaves ||
                      (e.occurrence.end < now && now - e.alarm > kLatenessLimit);
    it = done ? by_ring_.erase(it) : std::next(it);
  }
}

std::size_t AlarmSchedule::readings() {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace brimlet::calendar::reminders

/*
 * Decides which alarms ring at a given instant and when the next one comes, from the candidates,
 * the ledger rows and `now` passed in; it reads neither clock nor store. Each selection first
 * gathers the ledger's keys, so that an alarm already recorded is not chosen again, then sorts the
 * remaining ones into due, future or too late, and last adds the snoozed rows whose time has come.
 * The earliest future instant is collected along the way, and wake_time caps such instants with
 * the longest sleep. Ledger and candidates meet only through ledger_key and the milliseconds of
 * the alarm, so both sides must build them alike.
 */
#include "calendar/reminders/due.h"

#include <map>
#include <set>

#include "ascii/ascii.h"
#include "calendar/alarm_owner.h"

namespace brimlet::calendar::reminders {
namespace {

using Millis = std::int64_t;

// Keys hold whole milliseconds: two instants that differ only in microseconds within the same
// millisecond count as one alarm.
Millis millis_of(Instant instant) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

void note_future(std::optional<Instant>& earliest, Instant at) {
  if (!earliest || at < *earliest) earliest = at;
}

}  // namespace

// The three overloads must keep the same members in the same order. The begin is compared as text,
// so the same start spelled in another form makes a different key.
LedgerKey ledger_key(const InstanceWithAlarms& occurrence, Instant alarm) {
  return {occurrence.account_id, occurrence.uid, occurrence.begin_time, millis_of(alarm)};
}
LedgerKey ledger_key(const storage::PersistedAlert& row) {
  return {row.account_id, row.event_uid, row.instance_begin, millis_of(row.alarm_time)};
}
LedgerKey ledger_key(const DueAlert& alert) {
  return {alert.account_id, alert.event_uid, alert.instance_begin, millis_of(alert.alarm_time)};
}

// The range runs from the first second of year 1 up to, but not including, year 10000. Flooring
// matters at the low end: half a second before year 1 becomes a full second before it and fails,
// where truncation would round it up to the limit and let it pass.
bool writable_instant(Instant instant) {
  using namespace std::chrono;
  constexpr auto lowest = sys_days{year{1} / January / 1};
  constexpr auto highest = sys_days{year{10000} / January / 1};
  const auto secs = floor<seconds>(instant);
  return secs >= time_point_cast<seconds>(lowest) && secs < time_point_cast<seconds>(highest);
}

// Positive means before the start: -900 gives 15 and 900 gives -15. Part minutes are cut towards
// zero, so -90 gives 1.
std::int64_t minutes_before(std::int64_t offset_seconds) { return -offset_seconds / 60; }

namespace {

std::optional<Instant> from_anchor(const InstanceWithAlarms& candidate, Instant anchor, std::int64_t offset_seconds) {
  // Offsets come from outside text: keep the sum inside what the instant can hold before testing the range.
  constexpr std::int64_t kMaxOffset = 400LL * 366 * 86'400 * 100;  // about 40,000 years
  // The limit is about 1.26e18 microseconds, well below the 9.2e18 that 64 bits hold.
  if (offset_seconds > kMaxOffset || offset_seconds < -kMaxOffset) return std::nullopt;
  Instant alarm = anchor + std::chrono::seconds(offset_seconds);
  // An all-day anchor is a UTC-style midnight. At UTC+9, 15 minutes before the 10th is first 23:45
  // UTC on the 9th, and nine hours less makes it 14:45 UTC, which is 23:45 local time.
  if (candidate.all_day) alarm -= std::chrono::seconds(candidate.local_offset);
  if (!writable_instant(alarm)) return std::nullopt;
  return alarm;
}

using Trigger = caldav::ical::EventTrigger;

// The occurrence that rings an alarm at an instant of its own, among the event's occurrences that carry it (all of
// a series, or an exception's own, or both when an exception repeats its master's): the one running at that
// instant or the next after it, or the last when all have ended by then. So it is chosen, and rung, once.
using InstantKey = std::tuple<std::string, std::string, Instant>;
std::map<InstantKey, std::size_t> instant_owners(const std::vector<InstanceWithAlarms>& candidates) {
  std::map<InstantKey, std::vector<std::size_t>> carriers;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    for (const auto& trigger : c.alarms) {
      if (trigger.anchor != Trigger::Anchor::instant) continue;
      const Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(trigger.at);
      auto& of_key = carriers[{c.account_id, c.uid, at}];
      // Checking the last index is enough to list a candidate once per instant, because `i` only
      // grows.
      if (of_key.empty() || of_key.back() != i) of_key.push_back(i);
    }
  }
  std::map<InstantKey, std::size_t> owners;
  for (const auto& [key, indexes] : carriers) {
    std::vector<alarm_owner::Span> spans;
    using std::chrono::floor;
    using std::chrono::seconds;
    for (const auto i : indexes) spans.push_back({floor<seconds>(candidates[i].begin), floor<seconds>(candidates[i].end)});
    // The spans follow the order of `indexes`, so the position found maps back to a candidate.
    // Without an owner the key gets no entry, and no candidate rings that alarm.
    if (const auto owner = alarm_owner::owner_index(spans, floor<seconds>(std::get<2>(key))))
      owners.emplace(key, indexes[*owner]);
  }
  return owners;
}

}  // namespace

std::optional<Instant> alarm_instant(const InstanceWithAlarms& candidate, std::int64_t offset_seconds) {
  return from_anchor(candidate, candidate.begin, offset_seconds);
}

std::optional<Instant> alarm_instant(const InstanceWithAlarms& candidate, const Trigger& trigger) {
  switch (trigger.anchor) {
    case Trigger::Anchor::start:
      return from_anchor(candidate, candidate.begin, trigger.seconds);
    case Trigger::Anchor::end:
      return from_anchor(candidate, candidate.end, trigger.seconds);
    // Already a real instant, so the all-day shift is not applied.
    case Trigger::Anchor::instant: {
      const Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(trigger.at);
      if (!writable_instant(at)) return std::nullopt;
      return at;
    }
  }
  return std::nullopt;
}

DueSelection<DueAlert> select_due_event_alerts(const std::vector<InstanceWithAlarms>& candidates,
                                               const std::vector<storage::PersistedAlert>& ledger, Instant now) {
  DueSelection<DueAlert> out;
  std::set<LedgerKey> known;
  // Without the occurrence's begin: the owner of such an alarm can change as the window moves, and
  // one rung under an earlier owner must not ring again under the next.
  std::set<std::tuple<std::string, std::string, Millis>> known_instants;
  for (const auto& row : ledger) {
    known.insert(ledger_key(row));
    known_instants.emplace(row.account_id, row.event_uid, millis_of(row.alarm_time));
  }

  // Owners are chosen among all candidates, declined ones included: when the owner is declined,
  // the alarm stays silent and does not pass to another occurrence.
  const auto owners = instant_owners(candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.self_partstat && ascii::ieq(*c.self_partstat, "DECLINED")) continue;
    for (const auto& trigger : c.alarms) {
      auto alarm = alarm_instant(c, trigger);
      if (!alarm) continue;
      if (trigger.anchor == Trigger::Anchor::instant) {
        const auto owner = owners.find({c.account_id, c.uid, *alarm});
        if (owner == owners.end() || owner->second != i) continue;
      }
      // From the start as the alarm's own anchor counts it (an all-day one's local midnight).
      const std::int64_t offset = std::chrono::duration_cast<std::chrono::seconds>(*alarm - c.begin).count() +
                                  (c.all_day ? c.local_offset : 0);
      const bool rung = trigger.anchor == Trigger::Anchor::instant
                            ? known_instants.contains({c.account_id, c.uid, millis_of(*alarm)})
                            : known.contains(ledger_key(c, *alarm));
      // Tested before the future check, so a recorded alarm does not set the next wake either.
      if (rung) continue;
      if (*alarm > now) {
        note_future(out.earliest_future, *alarm);
        continue;
      }
      // A running occurrence still rings what its start or end calls for; an instant of its own rings only near it,
      // since another occurrence takes the alarm over once this one is out of the window.
      const bool still_on = c.end >= now && trigger.anchor != Trigger::Anchor::instant;
      // An alarm exactly at the limit still rings.
      if (!still_on && now - *alarm > kLatenessLimit) continue;
      // For an all-day event at UTC+9 with an alarm 15 minutes before, the alarm lies 33,300
      // seconds before c.begin; adding the offset of 32,400 gives -900, shown as 15 minutes.
      out.due.push_back(DueAlert{c.uid, c.event_id, c.account_id, c.begin_time, c.summary, c.location,
                                 minutes_before(offset), *alarm, c.begin, c.all_day});
    }
  }
  // Snoozed alarms come from the ledger alone, even when their occurrence is no longer a
  // candidate, and no lateness limit applies. Their keys were recorded above, so the same alarm is
  // not added twice.
  for (const auto& row : ledger) {
    if (row.state != storage::AlertState::snoozed || !row.snooze_until) continue;
    if (*row.snooze_until > now) {
      note_future(out.earliest_future, *row.snooze_until);
      continue;
    }
    out.due.push_back(DueAlert{row.event_uid, row.event_id, row.account_id, row.instance_begin, row.title,
                               row.location, 0, row.alarm_time, row.begin_time.value_or(row.alarm_time),
                               row.all_day});
  }
  return out;
}

DueSelection<TodoDueAlert> select_due_todo_alerts(const std::vector<TodoWithAlarms>& todos,
                                                  const std::vector<storage::PersistedTodoAlert>& ledger,
                                                  Instant now) {
  DueSelection<TodoDueAlert> out;
  std::set<std::tuple<std::string, std::string, Millis>> known;
  for (const auto& row : ledger) known.emplace(row.account_id, row.todo_uid, millis_of(row.alarm_time));
  for (const auto& todo : todos) {
    for (const auto& alarm : todo.alarms) {
      // Tested here as well, whoever filled the list, since the alarm goes on into the result.
      if (!writable_instant(alarm)) continue;
      if (known.contains({todo.account_id, todo.uid, millis_of(alarm)})) continue;
      if (alarm > now) {
        note_future(out.earliest_future, alarm);
        continue;
      }
      if (now - alarm > kLatenessLimit) continue;
      out.due.push_back(TodoDueAlert{todo.uid, todo.id, todo.account_id, todo.summary, alarm, todo.due});
    }
  }
  for (const auto& row : ledger) {
    if (row.state != storage::AlertState::snoozed || !row.snooze_until) continue;
    if (*row.snooze_until > now) {
      note_future(out.earliest_future, *row.snooze_until);
      continue;
    }
    out.due.push_back(TodoDueAlert{row.todo_uid, row.todo_id, row.account_id, row.title, row.alarm_time, row.due_time});
  }
  return out;
}

// The result can lie before `now` when an instant passed in does; it is never later than the
// longest sleep allows.
Instant wake_time(Instant now, std::optional<Instant> events, std::optional<Instant> todos) {
  Instant wake = now + kLongestSleep;
  if (events && *events < wake) wake = *events;
  if (todos && *todos < wake) wake = *todos;
  return wake;
}

}  // namespace brimlet::calendar::reminders

#pragma once
// Alarms of events at instants of their own, found by that instant: one set a day or more before its occurrence, or
// after its end, lies outside the occurrences the pass's window holds, and would never ring.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "calendar/reminders/due.h"
#include "calendar/reminders/store_seen.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

// The alarms at instants of their own of the calendars switched on, read again only once the store has counted a
// write of events since the last read (the counter its triggers keep) or a calendar was switched on or off: an
// unchanged pass reads no event text. Beside them, the occurrence that owns each alarm, kept until its account's
// events are written (or the local zone changes): a pass does not expand a series again for an alarm it placed. An
// alarm rung is settled: the passes of its lateness limit after it do not read it again.
class InstantAlarmIndex {
 public:
  struct Alarm {
    std::string row_id;  // the event row whose text holds it: a single event, a series' master or an exception
    std::string account_id, calendar_id, uid;
    bool of_series = false;
    Instant at{};
  };
  // The occurrence that rings an alarm, as the instances table names it.
  struct Owner {
    std::string begin_time, end_time, event_id;
    std::optional<std::string> exception_event_id;
  };
  // The instants each row of a series holds, by row id.
  using SeriesRows = std::map<std::string, std::set<Instant>>;
  struct Found {
    std::vector<Alarm> alarms;  // by instant
    std::map<std::pair<std::string, std::string>, SeriesRows> series;  // by (calendar id, uid), for the series named
    std::optional<Instant> next;  // the first instant after `to`
  };
  // The alarms whose instant lies in [from, to].
  std::expected<Found, std::string> within(db::Connection& conn, Instant from, Instant to);
  // The owner placed before for the alarm (none: the alarm has no occurrence), or nothing when not placed yet.
  std::optional<std::optional<Owner>> known_owner(const Alarm& alarm);
  void keep_owner(const Alarm& alarm, std::optional<Owner> owner);
  // How many owners have been placed since the index was made: what the passes cost in expansions.
  std::size_t owners_placed();
  // After the pass at `now`: the alarms whose instant the ledger holds for their event or that rang (in `settled`)
  // are left out of the later passes, until their account's events are written.
  void settle(Instant now, const std::set<LedgerKey>& settled);

 private:
  using OwnerKey = std::tuple<std::string, std::string, std::string, Instant>;  // account, calendar, uid, instant
  static OwnerKey key_of(const Alarm& alarm) { return {alarm.account_id, alarm.calendar_id, alarm.uid, alarm.at}; }
  std::expected<void, std::string> read_all(db::Connection& conn);

  std::mutex mutex_;
  std::optional<StoreSeen> seen_;  // what the texts were read against
  std::multimap<Instant, Alarm> by_instant_;
  std::map<std::pair<std::string, std::string>, SeriesRows> series_;
  std::map<OwnerKey, std::optional<Owner>> owners_;
  std::set<OwnerKey> settled_;
  std::size_t owners_placed_ = 0;
};

// The occurrences that ring the alarms at instants of their own that are due (from the lateness limit before `now`
// to `now`), each carrying those alarms alone: a single event's one occurrence, or the one of its series that
// `alarm_owner` names; and the next such instant, when the pass must wake for it. The alarms still ahead cost a pass
// nothing. The window's occurrences leave such alarms to these.
struct OwnedInstants {
  std::vector<InstanceWithAlarms> candidates;
  std::optional<Instant> next;
};
std::expected<OwnedInstants, std::string> owned_instant_candidates(db::Connection& conn, InstantAlarmIndex& index,
                                                                   Instant now);

}  // namespace brimlet::calendar::reminders

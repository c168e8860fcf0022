#pragma once
// The alarms tied to an occurrence's start or end, each by the instant the pass rings it: its own, or, for one set
// more than the look-ahead before its occurrence, when the occurrence comes within the look-ahead. A pass takes the
// alarms whose instant has come and sleeps until the next one, so its cost follows the alarms due, not the events
// kept. The occurrences are read (single events from their stored rows, series computed from their rules) for a span
// of hours ahead, and read again once the store counts a write of events or of stored occurrences (a pull writes an
// event's rows after the event), a calendar is switched on or off, the local zone changes, or the clock leaves that
// span.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/reminders/due.h"
#include "calendar/reminders/store_seen.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

// How far ahead of a reading its alarms are kept: a reading every half day.
inline constexpr std::chrono::seconds kScheduleSpan{43'200};

class AlarmSchedule {
 public:
  struct Due {
    std::vector<InstanceWithAlarms> candidates;  // each carrying the one alarm that has come
    std::optional<Instant> next;                 // when the next one comes
  };
  // The alarms that have come by `now` and are not settled, with the occurrences that carry them.
  std::expected<Due, std::string> due(db::Connection& conn, Instant now);
  // After the pass at `now`: the alarms that have come leave the schedule once rung or held by the ledger (`settled`),
  // or once their occurrence can no longer ring them; the rest (a failed write) come again at the next pass.
  void settle(Instant now, const std::set<LedgerKey>& settled);
  // How many times the occurrences have been read from the store.
  std::size_t readings();

 private:
  struct Entry {
    InstanceWithAlarms occurrence;
    Instant alarm{}, leaves{};  // leaves: when the occurrence falls out of the pass's look-behind
  };
  // What a reading was made against: the store's counters, and the last stored occurrence's row id.
  struct Seen {
    StoreSeen store;
    std::int64_t last_occurrence = 0;
    bool operator==(const Seen&) const = default;
  };
  std::expected<void, std::string> read(db::Connection& conn, Instant now, Seen seen);

  std::mutex mutex_;
  std::optional<Seen> seen_;
  Instant read_from_{}, read_until_{};
  std::multimap<Instant, Entry> by_ring_;
  std::size_t readings_ = 0;
};

}  // namespace brimlet::calendar::reminders

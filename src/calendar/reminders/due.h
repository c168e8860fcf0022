#pragma once
// Which alarms are due at a pass: pure functions over the pass's candidates and the ledger rows read for them.
// Instants are kept to the nanosecond; the ledger is matched by millisecond keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "caldav/ical/alarms.h"
#include "calendar/storage/alerts.h"

namespace brimlet::calendar::reminders {

using Instant = storage::AlertInstant;

inline constexpr std::chrono::seconds kLookBehind{3'600};
inline constexpr std::chrono::seconds kLookAhead{90'000};
inline constexpr std::chrono::seconds kAllDayMargin{3'600};
inline constexpr std::chrono::seconds kLatenessLimit{3'600};
inline constexpr std::chrono::seconds kLongestSleep{60};
inline constexpr std::chrono::seconds kShortSleep{1};
inline constexpr std::chrono::seconds kPurgeAge{604'800};

struct InstanceWithAlarms {
  std::string uid, event_id, account_id;
  // An alarm at an instant of its own rings once for the event, whichever of its occurrences carry it.
  std::vector<caldav::ical::EventTrigger> alarms;
  std::string begin_time;  // as the instances table stores it
  std::optional<std::string> summary, location, self_partstat;
  Instant begin{}, end{};
  std::int32_t local_offset = 0;  // seconds from the local midnight of the start's date to the start
  bool all_day = false;
};

struct DueAlert {
  std::string event_uid, event_id, account_id, instance_begin;
  std::optional<std::string> title, location;
  std::int64_t minutes = 0;
  Instant alarm_time{}, begin{};
  bool all_day = false;
};

struct TodoWithAlarms {
  std::string uid, id, account_id;
  std::vector<Instant> alarms;
  std::optional<std::string> summary;
  std::optional<Instant> due;
};

struct TodoDueAlert {
  std::string todo_uid, todo_id, account_id;
  std::optional<std::string> title;
  Instant alarm_time{};
  std::optional<Instant> due;
};

template <typename Alert>
struct DueSelection {
  std::vector<Alert> due;
  std::optional<Instant> earliest_future;  // the next alarm or snooze after now
};

// The ledger's key of an alarm of one occurrence: account, event UID, the occurrence's start as stored, and the alarm
// in milliseconds since 1970.
using LedgerKey = std::tuple<std::string, std::string, std::string, std::int64_t>;
LedgerKey ledger_key(const InstanceWithAlarms& occurrence, Instant alarm);
LedgerKey ledger_key(const storage::PersistedAlert& row);
LedgerKey ledger_key(const DueAlert& alert);

// Years 1 to 9999 in UTC: what the ledger's UTC text can write. A pulled instant outside them (a due of
// 9999-12-31T23:30:00-01:00 is 10000-01-01 in UTC) is kept out of the ledger and its notices.
bool writable_instant(Instant instant);

// Minutes before the start: the offset negated, divided by 60, truncated toward zero.
std::int64_t minutes_before(std::int64_t offset_seconds);

// begin + offset, less the local offset for an all-day occurrence; none outside the range a text can hold.
std::optional<Instant> alarm_instant(const InstanceWithAlarms& candidate, std::int64_t offset_seconds);
// When a trigger rings for this occurrence: from its start, from its end (all-day ones from the local midnights),
// or at the trigger's own instant.
std::optional<Instant> alarm_instant(const InstanceWithAlarms& candidate, const caldav::ical::EventTrigger& trigger);

// An alarm at an instant of its own is one instant whichever occurrence owns it (a floating series' owner moves with
// the local zone): the ledger holds it by that instant, whatever occurrence start its row names.
DueSelection<DueAlert> select_due_event_alerts(const std::vector<InstanceWithAlarms>& candidates,
                                               const std::vector<storage::PersistedAlert>& ledger, Instant now);
DueSelection<TodoDueAlert> select_due_todo_alerts(const std::vector<TodoWithAlarms>& todos,
                                                  const std::vector<storage::PersistedTodoAlert>& ledger, Instant now);

// The earliest of now + 60 s and the two earliest future times.
Instant wake_time(Instant now, std::optional<Instant> events, std::optional<Instant> todos);

}  // namespace brimlet::calendar::reminders

#pragma once
// Alarms of events at instants of their own, found by that instant: one set a day or more before its occurrence, or
// after its end, lies outside the occurrences the pass's window holds, and would never ring.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/reminders/due.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

// Every stored event's alarms at instants of their own, read again only once the store has counted a write of
// events since the last read (the counter its triggers keep): an unchanged pass reads no event text.
class InstantAlarmIndex {
 public:
  struct Alarm {
    std::string row_id;  // the event row whose text holds it: a single event, a series' master or an exception
    std::string calendar_id, uid;
    bool of_series = false;
    Instant at{};
  };
  // The instants each row of a series holds, by row id.
  using SeriesRows = std::map<std::string, std::set<Instant>>;
  struct Found {
    std::vector<Alarm> alarms;  // by instant
    std::map<std::pair<std::string, std::string>, SeriesRows> series;  // by (calendar id, uid), for the series named
  };
  // The alarms whose instant lies in [from, to].
  std::expected<Found, std::string> within(db::Connection& conn, Instant from, Instant to);

 private:
  std::expected<void, std::string> read_all(db::Connection& conn);

  std::mutex mutex_;
  std::optional<std::int64_t> writes_seen_;
  std::multimap<Instant, Alarm> by_instant_;
  std::map<std::pair<std::string, std::string>, SeriesRows> series_;
};

// The occurrences that ring the alarms at instants of their own from an hour before `now` to the look-ahead after
// it, each carrying those alarms alone: a single event's one occurrence, or the one of its series that
// `alarm_owner` names. The window's occurrences leave such alarms to these.
std::expected<std::vector<InstanceWithAlarms>, std::string> owned_instant_candidates(db::Connection& conn,
                                                                                     InstantAlarmIndex& index,
                                                                                     Instant now);

}  // namespace brimlet::calendar::reminders

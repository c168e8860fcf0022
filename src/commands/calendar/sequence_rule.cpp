#include "commands/calendar/sequence_rule.h"

#include <algorithm>

#include "caldav/ical/event_times.h"

namespace brimlet::commands::calendar {
namespace {

// An instant of a time in its zone; the text itself when it does not read, so that only equal texts match then.
std::optional<std::int64_t> instant_ms(const std::optional<std::string>& text, const std::optional<std::string>& zone,
                                       bool all_day) {
  if (!text) return std::nullopt;
  return caldav::ical::ical_datetime_to_epoch_ms(*text, zone, all_day);
}

bool same_time(const std::optional<std::string>& a, const EventTimes& in_a, const std::optional<std::string>& b,
               const EventTimes& in_b) {
  if (!a || !b) return !a && !b;
  const auto x = instant_ms(a, in_a.zone, in_a.all_day);
  const auto y = instant_ms(b, in_b.zone, in_b.all_day);
  if (!x || !y) return *a == *b;
  return *x == *y;
}

}  // namespace

bool same_times(const EventTimes& before, const EventTimes& after) {
  return before.all_day == after.all_day && before.duration == after.duration &&
         same_time(before.dtstart, before, after.dtstart, after) && same_time(before.dtend, before, after.dtend, after);
}

std::int64_t next_sequence(std::int64_t stored, const std::optional<std::int32_t>& requested, bool significant) {
  // Never below the stored one: attendees who hold it ignore anything that does not exceed it (RFC 5546 2.1.4).
  const std::int64_t given = requested ? std::max(std::int64_t{*requested}, stored) : stored;
  return significant ? std::max(given, stored + 1) : given;
}

}  // namespace brimlet::commands::calendar

#pragma once
// The resource text of an attendee's answer: the stored master and exceptions rewritten, merged into one text.
// An address that does not attend, or a start that cannot be written, gives an error and no text to send.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/ical/records.h"
#include "caldav/ical/resource_edits.h"

namespace brimlet::caldav::ical {

// The master and its exceptions (those with a recurrence id) rewritten for the answer of `replying`, merged. An
// exception's wall-time RECURRENCE-ID carries the master's zone: rows keep it as a wall time of the series. Each
// VEVENT is laid over its own in `stored`, the resource the answer replaces, so that only what the answer changes
// differs from it; without a stored VEVENT the texts are merged, with the stored zones.
std::expected<std::string, IcalError> to_ical_reply_vcalendar(
    const ParsedEvent& master, const Alarms& master_alarms, const std::vector<std::pair<ParsedEvent, Alarms>>& exceptions,
    std::string_view replying, const std::optional<std::string>& comment,
    const std::optional<CalendarAddress>& fallback_organizer, const std::optional<CalendarAddress>& fallback_author,
    std::string_view stored = {});

// One VEVENT of an answer; empty when its start cannot be written. `recurrence_id_tz` is the TZID of a wall-time
// recurrence id.
std::string build_reply_vevent_ics(const ParsedEvent& event, const std::optional<std::string>& recurrence_id,
                                   const Alarms& alarms, std::string_view replying,
                                   const std::optional<std::string>& comment,
                                   const std::optional<CalendarAddress>& fallback_organizer,
                                   const std::optional<CalendarAddress>& fallback_author,
                                   const std::optional<std::string>& recurrence_id_tz = std::nullopt);

}  // namespace brimlet::caldav::ical

#pragma once
// The video meeting and the reminders of an event that come from its JSON columns rather than iCalendar text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/models.h"

namespace brimlet::calendar::models {

// The event's meeting from `conference_json` and the unsent local intent in `conference_action`.
std::optional<EventConference> calendar_conference(const std::optional<std::string>& conference_json,
                                                   const std::optional<std::string>& conference_action);

// Whether a link is an https link on the meeting host (scheme and host compared as URL parsing normalises them).
bool is_meet_link(std::string_view link);

std::string_view default_reminder_method();
// `alarms_json` as reminder objects ({"seconds", "method"}) or as bare offsets; none when it is neither.
std::optional<std::vector<ReminderOverride>> try_parse_reminder_overrides(std::string_view text);
std::vector<std::int64_t> parse_alarms_json(std::string_view text);

}  // namespace brimlet::calendar::models

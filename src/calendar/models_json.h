#pragma once
// The JSON forms of the calendar records, keys in field order. Included only where JSON is built or read.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "calendar/models.h"

namespace brimlet::calendar::models {

nlohmann::ordered_json to_json(const Calendar& calendar);
nlohmann::ordered_json to_json(const Event& event);
nlohmann::ordered_json to_json(const Todo& todo);
nlohmann::ordered_json to_json(const EventAttendee& attendee);
nlohmann::ordered_json to_json(const EventConference& conference);
nlohmann::ordered_json to_json(const ReminderOverride& reminder);
nlohmann::ordered_json attendees_to_json_array(const std::vector<EventAttendee>& attendees);

// The attendee array of an `attendees_json` column; none when the text is not such an array (one bad element, a
// repeated key or a missing "email" makes the whole array unreadable).
std::optional<std::vector<EventAttendee>> attendees_from_json_text(std::string_view text);

}  // namespace brimlet::calendar::models

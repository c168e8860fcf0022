#pragma once
// The attendees a Google occurrence edit keeps: the requested list merged over the base when the account organises
// the series, the base unchanged on an attendee's copy of someone else's series.
#include <optional>
#include <string_view>
#include <vector>

#include "calendar/models.h"

namespace brimlet::commands::calendar {

std::vector<brimlet::calendar::models::EventAttendee> gmail_exception_attendees(
    const brimlet::calendar::models::Event& master, const std::optional<brimlet::calendar::models::Event>& existing,
    const std::optional<std::vector<brimlet::calendar::models::EventAttendee>>& requested,
    std::string_view account_email, std::string_view calendar_url);

}  // namespace brimlet::commands::calendar

#pragma once
// Decoding of Google Calendar answers. A member named twice, a missing required member, a null where a list or a
// flag with a default belongs, or a value of the wrong type refuses the whole answer (one bad event fails its
// page), with a text naming the member's JSON Pointer.
#include <expected>
#include <string>
#include <string_view>

#include "gmail/calendar/models.h"

namespace brimlet::gmail::calendar::decode {

std::expected<models::GEvent, std::string> event(std::string_view body);
std::expected<models::GEventList, std::string> event_list(std::string_view body);
std::expected<models::CalendarListResponse, std::string> calendar_list(std::string_view body);

}  // namespace brimlet::gmail::calendar::decode

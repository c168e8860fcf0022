#pragma once
// The invitation mail commands' calendar side with the answers filled in: a stored event's series-wide answer, one
// found on the CalDAV server by UID, and the Google answer by iCalUID; everything else goes to the side it wraps.
#include <memory>

#include "mail/reading/calendar_side.h"

namespace brimlet::commands::calendar {

std::shared_ptr<::brimlet::mail::reading::CalendarSide> answer_side(
    std::shared_ptr<::brimlet::mail::reading::CalendarSide> inner);

}  // namespace brimlet::commands::calendar

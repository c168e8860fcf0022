#pragma once
// The calendar store's answers to the invitation commands: the event of an invitation file, its calendars, zoned
// times in UTC and the account's own master of a UID. What needs a CalDAV or Google client is not here and keeps
// failing.
#include <memory>

#include "mail/reading/calendar_side.h"

namespace brimlet::commands {

std::shared_ptr<brimlet::mail::reading::CalendarSide> calendar_store_side();

}  // namespace brimlet::commands

#pragma once
// The times of an event write as the web UI sends them, brought into the frame the store and the resource keep
// (wall times of the event's own zone), and the end an occurrence keeps when only its start moves.
#include <optional>
#include <string>

#include "calendar/frame_normalize.h"
#include "calendar/requests.h"

namespace brimlet::commands::calendar {

// Each text the frame has a value for takes that value; the others stay as they are.
void apply_frame(std::string& dtstart, std::optional<std::string>& dtend, std::optional<std::string>& list,
                 const brimlet::calendar::frame_normalize::Frame& frame);

// A UTC start (and end) of a timed request moved to wall time of the request's zone, else of `fallback_zone`;
// a request already in wall time, or all-day, stays as it is.
void normalize_split_request_frame(brimlet::calendar::requests::SplitRecurringEventRequest& request,
                                   const std::optional<std::string>& fallback_zone);
void normalize_exception_request_frame(brimlet::calendar::requests::UpdateEventExceptionRequest& request,
                                       const std::optional<std::string>& fallback_zone);

// The new start plus the master's length, "%Y-%m-%dT%H:%M:%S" with a "Z" exactly when the master's end has one;
// none when any of the three texts cannot be read.
std::optional<std::string> recompute_exception_dtend(const std::string& master_start, const std::string& master_end,
                                                     const std::string& new_start);

}  // namespace brimlet::commands::calendar

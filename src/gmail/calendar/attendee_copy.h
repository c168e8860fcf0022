#pragma once
// A guest's edit of an event someone else organises: the guest may change only their own reminders, colour and
// busy/free state, so an update request is checked for anything else and has the organiser's values put back.
#include "calendar/models.h"
#include "calendar/requests.h"

namespace brimlet::gmail::calendar::map {

// Whether the request changes a field the organiser owns (texts trimmed, none and empty alike; times compared as
// moments; guests by their addresses in any letter case and order).
bool attendee_copy_changes_shared_fields(const brimlet::calendar::models::Event& stored,
                                         const brimlet::calendar::requests::UpdateEventRequest& request);

// The stored values of the organiser's fields written into the request.
void preserve_attendee_copy_shared_fields(const brimlet::calendar::models::Event& stored,
                                          brimlet::calendar::requests::UpdateEventRequest& request);

}  // namespace brimlet::gmail::calendar::map

#pragma once
// What every background push of a calendar item shares (the calendar pass's re-push and server delete, and the
// commands' own pushes): how a create tells its own earlier write, and the "db:calendar_sync_failed" event that
// tells the web UI a push failed after its command had answered.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "caldav/errors.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

// Whether a copy found where a push of ours was refused (412) is one the program can read as this item: the pull
// reads it whole (as events or as to-dos) and it holds this UID. A copy that cannot be read is never taken for a
// conflict to give way to: the item is out of date until the copy reads.
std::function<bool(std::string_view)> readable_copy(std::string uid);

// {"resource_id", "kind", "op", "status", "message"} in this order to every window, "status" being 412 for a
// conflict, the status of a refusal for good, else 0; a failed send is dropped. A 412 whose copy could not be read
// is not told: the rows are out of date, and what the copy holds is judged (a conflict told) once it reads.
void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, caldav::errors::DavFailure failure);

}  // namespace brimlet::calendar::sync

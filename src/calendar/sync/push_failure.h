#pragma once
// What every background push of a calendar item shares (the calendar pass's re-push and server delete, and the
// commands' own pushes): the HTTP status a failure text names, and the "db:calendar_sync_failed" event that tells the web UI a push failed after its command had answered.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

// 412 for a text with "412 Precondition Failed" (wins over 403), 403 for "HTTP 403 Forbidden", the status of a
// refusal for good (caldav::errors::refused_for_good_status), else 0.
std::uint16_t calendar_sync_fail_status(std::string_view error);

// {"resource_id", "kind", "op", "status", "message"} in this order to every window; a failed send is dropped.
void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, std::string error);

}  // namespace brimlet::calendar::sync

#pragma once
// `report_frontend_event`: the body of the synchronous IPC command through which the web UI forwards
// its own errors to the crash reporter. The command registry registers it and answers null in every case once the
// three arguments `level`, `message` and `windowLabel` are present.
#include <string_view>

#include "logging/crash_status.h"

namespace brimlet::logging {

// "warn" and "warning" give warning, "info" info, "fatal" fatal, "error" error, "debug" debug, compared exactly
// (case matters: "Warning" gives error); every other text gives error.
crash_reporting::EventLevel frontend_event_level(std::string_view level) noexcept;

// Does nothing while the crash-report client is not enabled; otherwise sends `message` at the mapped level with
// the window label. Writes no log line and does not redact (the client's hook does). The command answers null.
void report_frontend_event(std::string_view level, std::string_view message, std::string_view window_label);

}  // namespace brimlet::logging

#pragma once
// The rows a Google Calendar or Tasks pass could not get Google to take: they stay dirty for a later pass, and the
// web UI hears of each as of a failed CalDAV push.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::calendar::google_sync {

struct UnpushedRow {
  std::string row_id, op, message;  // op: "create", "update" or "delete"
};

// One "db:calendar_sync_failed" per row, of `kind` "event" or "todo"; nothing without an application.
void report_unpushed(const std::optional<platform::AppHandle>& app, std::string_view kind,
                     const std::vector<UnpushedRow>& rows);

}  // namespace brimlet::calendar::google_sync

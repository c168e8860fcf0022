#include "calendar/sync/push_failure.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "caldav/errors.h"
#include "calendar/sync/collection_pull.h"

namespace brimlet::calendar::sync {

std::function<bool(std::string_view)> readable_copy(std::string uid) {
  return [uid = std::move(uid)](std::string_view text) {
    // Read as the pull reads it: a copy the pull would leave unread (one of its components does not read, as an
    // exception whose RECURRENCE-ID does not parse) could never be stored, and the edit would give way to nothing.
    const std::vector<caldav::client::DavResource> copy{{std::string(), std::nullopt, std::string(text)}};
    collection_pull::StagedMap staged;
    collection_pull::stage_resources(copy, true, staged);
    collection_pull::stage_resources(copy, false, staged);
    if (staged.empty()) return false;
    const auto& read = staged.begin()->second;
    const auto holds = [&uid](const auto& items) {
      return std::any_of(items.begin(), items.end(), [&uid](const auto& item) { return item.uid == uid; });
    };
    return (!read.unreadable_events && holds(read.events)) || (!read.unreadable_todos && holds(read.todos));
  };
}

void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, caldav::errors::DavFailure failure) {
  if (failure.copy_unread) return;
  nlohmann::ordered_json payload;
  payload["resource_id"] = resource_id;
  payload["kind"] = kind;
  payload["op"] = op;
  payload["status"] = caldav::errors::push_failure_status(failure.status);
  payload["message"] = std::move(failure.text);
  (void)app.emit_all("db:calendar_sync_failed", payload);
}

}  // namespace brimlet::calendar::sync

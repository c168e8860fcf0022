#include "calendar/sync/push_failure.h"

#include <nlohmann/json.hpp>

#include "caldav/errors.h"
#include "calendar/sync/collection_pull.h"

namespace brimlet::calendar::sync {

std::uint16_t calendar_sync_fail_status(std::string_view error) {
  return static_cast<std::uint16_t>(caldav::errors::push_failure_status(error));
}

std::function<bool(std::string_view)> own_resource(std::string uid) {
  return [uid = std::move(uid)](std::string_view text) { return collection_pull::scan_raw_uids(text).contains(uid); };
}

void emit_calendar_sync_failed_status(const platform::AppHandle& app, const std::string& resource_id,
                                      std::string_view kind, std::string_view op, std::int64_t status,
                                      std::string error) {
  nlohmann::ordered_json payload;
  payload["resource_id"] = resource_id;
  payload["kind"] = kind;
  payload["op"] = op;
  payload["status"] = status;
  payload["message"] = std::move(error);
  (void)app.emit_all("db:calendar_sync_failed", payload);
}

void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, std::string error) {
  const std::int64_t status = calendar_sync_fail_status(error);
  emit_calendar_sync_failed_status(app, resource_id, kind, op, status, std::move(error));
}

}  // namespace brimlet::calendar::sync

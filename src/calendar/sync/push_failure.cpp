#include "calendar/sync/push_failure.h"

#include <nlohmann/json.hpp>

#include "caldav/errors.h"

namespace brimlet::calendar::sync {

std::uint16_t calendar_sync_fail_status(std::string_view error) {
  if (error.find("412 Precondition Failed") != std::string_view::npos) return 412;
  if (error.find("HTTP 403 Forbidden") != std::string_view::npos) return 403;
  return static_cast<std::uint16_t>(caldav::errors::refused_for_good_status(error));
}

void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, std::string error) {
  nlohmann::ordered_json payload;
  payload["resource_id"] = resource_id;
  payload["kind"] = kind;
  payload["op"] = op;
  payload["status"] = calendar_sync_fail_status(error);
  payload["message"] = std::move(error);
  (void)app.emit_all("db:calendar_sync_failed", payload);
}

}  // namespace brimlet::calendar::sync

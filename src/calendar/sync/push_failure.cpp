#include "calendar/sync/push_failure.h"

#include <nlohmann/json.hpp>

#include "caldav/errors.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/todo_reader.h"

namespace brimlet::calendar::sync {

std::function<bool(std::string_view)> readable_copy(std::string uid) {
  return [uid = std::move(uid)](std::string_view text) {
    for (const auto& event : caldav::ical::parse_calendar_resource(text))
      if (event.uid == uid) return true;
    for (const auto& todo : caldav::ical::parse_vtodos(caldav::ical::ensure_vcalendar(text)))
      if (todo.uid == uid) return true;
    return false;
  };
}

void emit_calendar_sync_failed(const platform::AppHandle& app, const std::string& resource_id, std::string_view kind,
                               std::string_view op, caldav::errors::DavFailure failure) {
  nlohmann::ordered_json payload;
  payload["resource_id"] = resource_id;
  payload["kind"] = kind;
  payload["op"] = op;
  payload["status"] = caldav::errors::push_failure_status(failure.status);
  payload["message"] = std::move(failure.text);
  (void)app.emit_all("db:calendar_sync_failed", payload);
}

}  // namespace brimlet::calendar::sync

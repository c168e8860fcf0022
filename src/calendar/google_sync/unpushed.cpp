/*
 * Turns each row that a pass could not push into one JSON event for the web UI, with the status
 * fixed at 0 and the emit's result ignored.
 */
#include "calendar/google_sync/unpushed.h"

#include <nlohmann/json.hpp>

namespace brimlet::calendar::google_sync {

void report_unpushed(const std::optional<platform::AppHandle>& app, std::string_view kind,
                     const std::vector<UnpushedRow>& rows) {
  if (!app) return;
  for (const auto& row : rows) {
    nlohmann::ordered_json payload{
        {"resource_id", row.row_id}, {"kind", kind}, {"op", row.op}, {"status", 0}, {"message", row.message}};
    (void)app->emit_all("db:calendar_sync_failed", payload);
  }
}

}  // namespace brimlet::calendar::google_sync

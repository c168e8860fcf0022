// The commands of the fired reminders and of the OS notices: why notices would be unavailable, the reminder
// lists with their dismiss and snooze, and the reminder-alerts window.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/calendar/alert_commands.h"

namespace brimlet::commands {

void register_calendar_alerts(Registry& registry) {
  // Notices are always available here: there is never a reason to report.
  registry.add_sync("get_notification_platform_unavailable_reason", {},
                    [](const CallContext&, const Args&) -> Outcome { return nlohmann::ordered_json(nullptr); });
  calendar_alerts::register_alert_commands(registry);
  calendar_alerts::register_reminder_window(registry);
}

}  // namespace brimlet::commands

#pragma once
// The web UI's handle on the fired reminders: list them, dismiss one or all, snooze one. Each change is one
// statement on the pool; the condition on the row's state keeps a dismissed reminder from coming back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/registry.h"

namespace brimlet::commands::calendar_alerts {

void register_alert_commands(Registry& registry);
void register_reminder_window(Registry& registry);

// A snooze of this many minutes from now; none when the count is outside ±10 years.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> snooze_time(
    std::chrono::sys_time<std::chrono::microseconds> now, std::int64_t snooze_minutes);

// The one reminder-alerts window.
inline constexpr std::string_view kReminderWindowLabel = "reminder-alerts";

}  // namespace brimlet::commands::calendar_alerts

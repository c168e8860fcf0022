#pragma once
// What a fired reminder says: the OS notice (Korean, whatever the UI language) and the fire payload for the main
// window, members in their fixed order.
#include <nlohmann/json.hpp>

#include "calendar/reminders/due.h"
#include "notifications/request.h"

namespace brimlet::calendar::reminders {

// Title the summary (else "일정 알림"); body the local start "HH:MM" (the date for an all-day alert), with
// " · location" when there is one.
notifications::NotificationRequest event_notice(const DueAlert& alert);
// Title the summary (else "할일 알림"); body "마감 YYYY-MM-DD" of the local due date, else "할일 알림".
notifications::NotificationRequest todo_notice(const TodoDueAlert& alert);

nlohmann::ordered_json reminder_fire_payload(const DueAlert& alert);
nlohmann::ordered_json todo_reminder_fire_payload(const TodoDueAlert& alert);

}  // namespace brimlet::calendar::reminders

/*
 * Turns a due alert into what is sent out: a notification with display text, and a JSON payload
 * with the raw fields. The display text uses the local zone, except for all-day starts, while
 * targets and payloads carry instants through alert_utc_text. Absent or blank titles get a fixed
 * text in the notification only; the payload passes them on as they are.
 */
#include "calendar/reminders/notices.h"

#include <fmt/format.h>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::reminders {
namespace {

// Only ASCII blanks are skipped: a title of spaces and tabs counts as empty, but one made of a
// no-break or ideographic space counts as visible.
bool has_visible_text(const std::optional<std::string>& text) {
  return text && text->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::string reminder_date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Floor rounds to the earlier second even before 1970, where a plain cast would round toward zero
// and give the later one.
std::chrono::local_seconds local_wall(Instant instant) {
  return tz::to_wall(tz::local_zone(), std::chrono::floor<std::chrono::seconds>(instant));
}

nlohmann::ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

notifications::NotificationRequest event_notice(const DueAlert& alert) {
  notifications::NotificationRequest request;
  request.title = has_visible_text(alert.title) ? *alert.title : "일정 알림";
  std::string time_text;
  if (alert.all_day) {
    // The date is taken in UTC with no zone shift: a begin of 2024-05-01T00:00Z shows 2024-05-01
    // everywhere, where local_wall would give April 30 west of UTC.
    time_text = reminder_date_text(std::chrono::floor<std::chrono::days>(alert.begin));
  } else {
    const auto wall = local_wall(alert.begin);
    // Subtracting the local midnight leaves the time of day: 33,330 s is 09:15:30, shown as 09:15.
    const std::chrono::hh_mm_ss clock{wall - std::chrono::floor<std::chrono::days>(wall)};
    time_text = fmt::format("{:02}:{:02}", clock.hours().count(), clock.minutes().count());
  }
  request.body = has_visible_text(alert.location) ? fmt::format("{} · {}", time_text, *alert.location) : time_text;
  request.category = notifications::NotificationCategory::Calendar;
  return notifications::with_target(
      std::move(request), notifications::CalendarTarget{alert.account_id, alert.event_uid, alert.instance_begin,
                                                        storage::alert_utc_text(alert.alarm_time)});
}

notifications::NotificationRequest todo_notice(const TodoDueAlert& alert) {
  notifications::NotificationRequest request;
  request.title = has_visible_text(alert.title) ? *alert.title : "할일 알림";
  if (alert.due) {
    const auto wall = local_wall(*alert.due);
    // The local date is relabelled as sys_days without shifting it, only to fit
    // reminder_date_text. A due of 2024-05-01T20:00Z at UTC+9 is 05:00 the next day, so 2024-05-02
    // is shown.
    request.body = "마감 " + reminder_date_text(std::chrono::sys_days{
                                 std::chrono::floor<std::chrono::days>(wall).time_since_epoch()});
  } else {
    request.body = "할일 알림";
  }
  request.category = notifications::NotificationCategory::Todo;
  return notifications::with_target(
      std::move(request),
      notifications::TodoTarget{alert.account_id, alert.todo_uid, storage::alert_utc_text(alert.alarm_time)});
}

nlohmann::ordered_json reminder_fire_payload(const DueAlert& alert) {
  nlohmann::ordered_json payload;
  payload["accountId"] = alert.account_id;
  payload["eventId"] = alert.event_id;
  payload["eventUid"] = alert.event_uid;
  payload["instanceBegin"] = alert.instance_begin;
  payload["alarmTime"] = storage::alert_utc_text(alert.alarm_time);
  payload["title"] = optional_text_json(alert.title);
  payload["location"] = optional_text_json(alert.location);
  payload["beginTime"] = storage::alert_utc_text(alert.begin);
  payload["allDay"] = alert.all_day;
  return payload;
}

nlohmann::ordered_json todo_reminder_fire_payload(const TodoDueAlert& alert) {
  nlohmann::ordered_json payload;
  payload["accountId"] = alert.account_id;
  payload["todoId"] = alert.todo_id;
  payload["todoUid"] = alert.todo_uid;
  payload["alarmTime"] = storage::alert_utc_text(alert.alarm_time);
  payload["title"] = optional_text_json(alert.title);
  // A to-do without a due time still gets the key, with null, as an absent title does.
  payload["dueTime"] = alert.due ? nlohmann::ordered_json(storage::alert_utc_text(*alert.due))
                                 : nlohmann::ordered_json(nullptr);
  return payload;
}

}  // namespace brimlet::calendar::reminders

#pragma once
// What a click on a notice opens. The target travels inside the notice as compact JSON text whose first member
// is "domain", and comes back to the web UI on a click; its hash is the notice's id, so posting the same target
// again reuses the id.
#include <cstdint>
#include <string>
#include <variant>

namespace brimlet::notifications {

struct MailTarget {
  std::string account_id, message_id, thread_id, mailbox_id;
};
struct MailSummaryTarget {
  std::string account_id, mailbox_id;
};
struct CalendarTarget {
  std::string account_id, event_uid, instance_begin, alarm_time;
};
struct TodoTarget {
  std::string account_id, todo_uid, alarm_time;
};

using NotificationTarget = std::variant<MailTarget, MailSummaryTarget, CalendarTarget, TodoTarget>;

// {"domain":"mail_summary","account_id":"a","mailbox_id":"b"}, members in their fixed order.
std::string target_json_text(const NotificationTarget& target);

// SipHash-1-3 (zero key) of the text's bytes and one 0xFF byte, low 31 bits: never negative.
std::int32_t notification_id_for_text(const std::string& text);
// 0 without a target.
std::int32_t notification_id(const NotificationTarget* target);

}  // namespace brimlet::notifications

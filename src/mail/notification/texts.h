#pragma once
// The texts of new-mail notices: one message, a list of up to five, or a count; and the keys that keep one
// message from being notified twice.
#include <string>
#include <string_view>
#include <vector>

#include "mail/notification/arrivals.h"
#include "notifications/request.h"

namespace brimlet::mail::notification {

// The Message-ID trimmed, without its angle brackets, lower case; the fallback key when that leaves nothing.
std::string dedupe_key(const std::optional<std::string>& internet_message_id, const std::string& fallback_key);

// At most 80 characters (Unicode scalar values); a longer preview is cut there and given "…".
std::string cut_preview(std::string_view preview);

// The local "HH:MM" of an RFC 3339 or RFC 2822 text; the text unchanged when it is neither.
std::string received_time_text(const std::string& received_text);

// "새 메일 {n}건 · {label}", or without the label part when the label is empty.
std::string summary_title(std::size_t count, const NewMailInfo& first);
notifications::NotificationTarget summary_target(const NewMailInfo& first);

// The one request for the infos left after the duplicate check (at least one).
notifications::NotificationRequest new_mail_request(const std::vector<NewMailInfo>& infos);

}  // namespace brimlet::mail::notification

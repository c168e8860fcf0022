#pragma once
// The Google transport of an answer: the server's copy of the event read, the user's own attendee entry answered
// on it, and the attendee list patched back under the copy's ETag with updates sent to every guest. A copy changed
// by someone else in between (412) is read and answered once more; rate limits are waited out.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "calendar/google_rsvp/attendee_edit.h"
#include "gmail/calendar/client.h"

namespace brimlet::rt {
class Clock;
}  // namespace brimlet::rt

namespace brimlet::calendar::google_rsvp {

using SendOutcome = std::variant<gmail::calendar::models::GEvent, RsvpReject>;

asio::awaitable<std::expected<SendOutcome, gmail::GmailError>> send_response(
    const gmail::calendar::client::GoogleCalendarClient& client, std::string calendar_id, std::string event_id,
    std::string own_address, std::string response_status, std::optional<std::string> comment);

namespace testing {
// The clock the rate-limit waits of an answer sleep on (none: the process's clock), so that a test walks the
// backoff without sleeping it.
void set_rate_wait_clock(rt::Clock* clock);
}  // namespace testing

}  // namespace brimlet::calendar::google_rsvp

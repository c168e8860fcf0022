#include "calendar/google_sync/move.h"

#include "gmail/calendar/client.h"
#include "gmail/rate_retry.h"

namespace brimlet::calendar::google_sync {

asio::awaitable<std::expected<gmail::calendar::models::GEvent, gmail::GmailError>> move_event_to_calendar(
    gmail::GmailClient gmail, std::string calendar_id, std::string event_id, std::string destination) {
  const gmail::calendar::client::GoogleCalendarClient client(gmail.access_token());
  auto call = [&client, &calendar_id, &event_id, &destination]() {
    return client.move_event(calendar_id, event_id, destination);
  };
  gmail::retry::RateRetry how{"GCal", "events.move", std::nullopt};
  auto moved = co_await gmail::retry::retry_rate_limited_with(std::move(how), call);
  co_return moved;
}

}  // namespace brimlet::calendar::google_sync

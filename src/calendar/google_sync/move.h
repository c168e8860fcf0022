#pragma once
// The move of one Google event to another calendar of the same account, for the event-move command: run inside
// the Gmail authentication retry, which supplies a client with a fresh token and runs it once more after a
// refused one. Google may give the moved event a new id; the caller reads it from the answer.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "gmail/calendar/models.h"
#include "gmail/client.h"
#include "gmail/error.h"

namespace brimlet::calendar::google_sync {

asio::awaitable<std::expected<gmail::calendar::models::GEvent, gmail::GmailError>> move_event_to_calendar(
    gmail::GmailClient gmail, std::string calendar_id, std::string event_id, std::string destination);

}  // namespace brimlet::calendar::google_sync

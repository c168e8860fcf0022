#pragma once
// The answer of an event of a Google calendar, as the attendee response commands hand it over.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/ical/records.h"
#include "calendar/google_rsvp/answer_outcome.h"
#include "commands/calendar/attendee_response.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

// "db:calendar_changed" for the account, and its Google push and pull started in the background.
brimlet::calendar::google_rsvp::RsvpCallbacks gmail_rsvp_callbacks(db::pool::PoolHandle pool, OptApp app,
                                                                  std::string account_id);

// `recurrence_id` none: the whole series (or the single event).
asio::awaitable<std::expected<AnswerResult, error::IpcError>> respond_partstat_gmail(
    db::pool::PoolHandle pool, OptApp app, std::string account_id, std::string event_id,
    std::optional<std::string> recurrence_id, caldav::ical::PartstatValue partstat, std::optional<std::string> comment);

}  // namespace brimlet::commands::calendar

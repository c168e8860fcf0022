#pragma once
// The user's answer to a meeting invitation (accept, decline, tentative) for a whole event or series, or for one
// occurrence. On a CalDAV calendar the whole resource goes to the server first, inside the resource's write-order
// turn, and the local rows follow only once the server accepted it; Gmail accounts answer through Google Calendar.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/ical/records.h"
#include "commands/calendar/partstat_edit.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct UpdateAttendeePartstatRequest {
  std::string account_id, event_id;
  std::optional<std::string> occurrence_recurrence_id;
  PartstatScope scope = PartstatScope::All;
  caldav::ical::PartstatValue partstat = caldav::ical::PartstatValue::ACCEPTED;
  std::optional<std::string> comment;
};
// Throws the argument error the command frame reports for a missing key or an unknown scope or answer.
void from_json(const nlohmann::json& in, UpdateAttendeePartstatRequest& out);

// {"event_id", "exception_event_id"}: the master (or single event) and the exception row carrying a
// one-occurrence answer.
struct AnswerResult {
  std::string event_id;
  std::optional<std::string> exception_event_id;
};
nlohmann::ordered_json to_json(const AnswerResult& result);

using OptApp = std::optional<platform::AppHandle>;

asio::awaitable<std::expected<AnswerResult, error::IpcError>> update_attendee_partstat(
    db::pool::PoolHandle pool, OptApp app, UpdateAttendeePartstatRequest request);

// A calendar held for another person (a shared folder acting under its owner's address) takes no answer here.
asio::awaitable<std::expected<void, error::IpcError>> ensure_rsvp_not_delegated(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string event_id);

// The whole event or series; also the answer of an invitation mail whose event is stored locally.
asio::awaitable<std::expected<AnswerResult, error::IpcError>> respond_partstat_all(
    db::pool::PoolHandle pool, OptApp app, std::string account_id, std::string event_id,
    caldav::ical::PartstatValue partstat, std::optional<std::string> comment);

}  // namespace brimlet::commands::calendar

#pragma once
// What the event commands do around a saved row: the attendees in the form the resource writer takes, the row's
// occurrences materialised for its account's coverage window, and the change event the web UI reloads on.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/models.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

std::vector<caldav::ical::ParsedAttendee> to_parsed_attendees(const std::vector<brimlet::calendar::models::EventAttendee>& in);

// A failure only costs the occurrences until the next expansion: logged with `what`, never the command's error.
asio::awaitable<void> expand_row_instances(db::pool::PoolHandle pool, brimlet::calendar::models::Event row,
                                           std::string what);
// The same for a row read by id (the Gmail rows, whose occurrences follow their stored columns).
asio::awaitable<void> expand_gmail_event_instances(db::pool::PoolHandle pool, std::string event_id);

// The managed attachments recorded for the row, for the ATTACH lines of its rewritten resource.
asio::awaitable<Checked<std::vector<caldav::ical::ParsedAttachment>>> existing_event_attachments(
    db::pool::PoolHandle pool, std::string event_id);

void emit_calendar_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id);

// After the server's copy won over a write: the calendar is read again at once and the page told, so that it shows
// the server's copy instead of the dropped edit until the next pass. A failed pull is logged and left to that pass.
asio::awaitable<void> pull_server_copy(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                       std::string account_id, std::string calendar_id, std::string label);

}  // namespace brimlet::commands::calendar

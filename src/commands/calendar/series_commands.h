#pragma once
// The bodies of the recurring-series commands, apart from their IPC registration. On CalDAV and local calendars
// each rewrites the series' one resource locally, answers, and leaves the server write to a push task that waits
// for the resource's turn; on Google calendars each changes rows only and starts the account's Google push.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/models.h"
#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

using SeriesApp = std::optional<platform::AppHandle>;

asio::awaitable<Checked<void>> delete_event_occurrence(db::pool::PoolHandle pool, SeriesApp app,
                                                       std::string account_id,
                                                       brimlet::calendar::requests::DeleteEventOccurrenceRequest request);
asio::awaitable<Checked<std::uint64_t>> cleanup_orphan_event_exceptions(db::pool::PoolHandle pool, SeriesApp app,
                                                                        std::string account_id, std::string event_id);
asio::awaitable<Checked<void>> truncate_recurring_event_future(
    db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
    brimlet::calendar::requests::TruncateRecurringEventFutureRequest request);
// The new series' master row id.
asio::awaitable<Checked<std::string>> split_recurring_event(db::pool::PoolHandle pool, SeriesApp app,
                                                            std::string account_id,
                                                            brimlet::calendar::requests::SplitRecurringEventRequest request);
asio::awaitable<Checked<std::string>> split_recurring_event_gmail(
    db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
    brimlet::calendar::requests::SplitRecurringEventRequest request);
// The exception row's id.
asio::awaitable<Checked<std::string>> update_event_exception(
    db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
    brimlet::calendar::requests::UpdateEventExceptionRequest request);
asio::awaitable<Checked<std::string>> update_event_exception_gmail(
    db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
    brimlet::calendar::requests::UpdateEventExceptionRequest request);
asio::awaitable<Checked<std::optional<brimlet::calendar::models::Event>>> find_exception_event(
    db::pool::PoolHandle pool, std::string master_id, std::string recurrence_id);

}  // namespace brimlet::commands::calendar

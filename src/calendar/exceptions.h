#pragma once
// Series helpers: the master of an invitation's UID in the account's own calendars, one occurrence's exception
// row, a calendar by id, an exception's attendees, the orphan test and clean-up after a master edit, and the end a
// split-off series carries over.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "calendar/models.h"
#include "calendar/tz/zone.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar {

namespace storage {
asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
    db::pool::PoolHandle pool, std::string account_id, std::string uid);
asio::awaitable<std::expected<std::optional<models::Event>, std::string>> find_exception_event(
    db::pool::PoolHandle pool, std::string calendar_id, std::string uid, std::string recurrence_id);
asio::awaitable<std::expected<models::Calendar, std::string>> get_calendar(db::pool::PoolHandle pool,
                                                                         std::string calendar_id);
// Every exception row of the series except those whose recurrence id is kept; the count deleted.
std::expected<std::int64_t, std::string> delete_orphan_exceptions(db::Connection& conn, const std::string& calendar_id,
                                                                  const std::string& uid,
                                                                  const std::vector<std::string>& keep);
}  // namespace storage

namespace attendees {
std::vector<models::EventAttendee> resolve_exception_attendees(
    const std::optional<std::vector<models::EventAttendee>>& requested, const std::vector<models::EventAttendee>& master);
}

namespace recurrence {
std::optional<std::string> rrule_for_orphan_cmp(const models::Event& event);
bool is_orphan_risk_change(const models::Event& before, const models::Event& after);
std::expected<std::string, std::string> carry_termination(std::string_view rule, const models::Event& master,
                                                          tz::Instant split_at);
}  // namespace recurrence

}  // namespace brimlet::calendar

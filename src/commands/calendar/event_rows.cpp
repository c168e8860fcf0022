/*
 * Helpers that run around a stored event row, sharing no state beyond the pool passed in.
 * Expansion takes a row, or reads one by id, asks for its account's coverage range and hands both
 * to the recurrence code. Expansion and the server pull end in a log line when they fail, so their
 * callers get no result to check, while the attachment read returns its error. The pull announces
 * a change only after it has succeeded.
 */
#include "commands/calendar/event_rows.h"

#include <nlohmann/json.hpp>

#include "calendar/coverage.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/events.h"
#include "calendar/sync/single_calendar.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::calendar {
namespace {
constexpr std::string_view kRowsLog = "brimlet_desktop_lib::commands::calendar";
}

std::vector<caldav::ical::ParsedAttendee> to_parsed_attendees(
    const std::vector<brimlet::calendar::models::EventAttendee>& in) {
  std::vector<caldav::ical::ParsedAttendee> out;
  out.reserve(in.size());
  // The values are matched by position, so their order has to follow the fields of ParsedAttendee.
  for (const auto& a : in) out.push_back({a.email, a.cn, a.role, a.partstat, a.cutype, a.rsvp});
  return out;
}

asio::awaitable<void> expand_row_instances(db::pool::PoolHandle pool, brimlet::calendar::models::Event row,
                                           std::string what) {
  // The range and the id are taken first because the row is moved into the expansion, and the
  // warning below still needs the id.
  const auto range = brimlet::calendar::coverage::expansion_range_for(row.account_id).to_ical();
  const std::string id = row.id;
  auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(row), range.first,
                                                                                 range.second);
  if (!expanded) logging::warn(kRowsLog, "이벤트 인스턴스 확장 실패 ({}, id={}): {}", what, id, expanded.error());
}

asio::awaitable<void> expand_gmail_event_instances(db::pool::PoolHandle pool, std::string event_id) {
  auto row = co_await brimlet::calendar::storage::get_event(pool, event_id);
  // A failed read and a missing row both end here; the log tells them apart by the error text or
  // "not found".
  if (!row || !*row) {
    logging::warn(kRowsLog, "[gmail] 인스턴스 확장용 이벤트 조회 실패 (id={}): {}", event_id,
                  row ? std::string("not found") : row.error());
    co_return;
  }
  const auto range = brimlet::calendar::coverage::expansion_range_for((*row)->account_id).to_ical();
  auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(**row), range.first,
                                                                                 range.second);
  if (!expanded) logging::warn(kRowsLog, "[gmail] 이벤트 인스턴스 확장 실패 (id={}): {}", event_id, expanded.error());
}

// An event without attachments gives an empty list, not an error. If a step fails midway, the rows
// already read are dropped and the error is returned, so a caller never takes a partial list for
// the whole.
asio::awaitable<Checked<std::vector<caldav::ical::ParsedAttachment>>> existing_event_attachments(
    db::pool::PoolHandle pool, std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto stmt = conn->get().prepare(
      "SELECT managed_id, filename, size, fmttype, url FROM event_attachments WHERE event_id = ? "
      "ORDER BY created_at, filename");
  if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
  stmt->bind_all(event_id);
  std::vector<caldav::ical::ParsedAttachment> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    if (!*row) break;
    caldav::ical::ParsedAttachment a;
    // Column numbers follow the SELECT list, so a change to one needs the same change in the
    // other.
    a.managed_id = stmt->column_optional_text(0);
    a.filename = stmt->column_optional_text(1);
    a.size = stmt->column_optional_int(2);
    a.fmttype = stmt->column_optional_text(3);
    a.url = stmt->column_optional_text(4);
    out.push_back(std::move(a));
  }
  co_return out;
}

void emit_calendar_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  // Without an app handle nothing is sent and the call does nothing.
  if (app) platform::emit_scoped_on_handle_with(*app, "calendar", account_id, nlohmann::ordered_json::object());
}

asio::awaitable<void> pull_server_copy(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                       std::string account_id, std::string calendar_id, std::string label) {
  auto pulled = co_await brimlet::calendar::sync::sync_single_calendar(pool, calendar_id, app);
  if (!pulled) {
    logging::warn(kRowsLog, "[{}] server-wins 후 pull 실패(다음 sync 가 받는다): calendar_id={} err={}", label,
                  calendar_id, pulled.error());
    // Returning here keeps both events below from announcing a copy that did not arrive.
    co_return;
  }
  emit_calendar_changed(app, account_id);
  if (app) platform::emit_scoped_on_handle_with(*app, "todo", account_id, nlohmann::ordered_json::object());
}

}  // namespace brimlet::commands::calendar

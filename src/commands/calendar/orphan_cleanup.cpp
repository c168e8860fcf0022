// Removing every exception row of a series, so that its occurrences come from the master's rule again. Local rows
// only: the resource text, the master and the server stay as they are.
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/recurrence/instances.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_rules.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

// The checks run in order and each can end the command before anything is deleted: the account
// must be writable, the row must load and be a master, and its calendar must take events. The
// result is the number of rows removed.
asio::awaitable<Checked<std::uint64_t>> cleanup_orphan_event_exceptions(db::pool::PoolHandle pool, SeriesApp app,
                                                                        std::string account_id, std::string event_id) {
  constexpr std::string_view log_target = "brimlet_desktop_lib::commands::calendar::orphan_cleanup";
  logging::debug(log_target, "[IPC cleanup_orphan_event_exceptions] account_id={} master_id={}", account_id, event_id);
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto master = co_await load_series_row(pool, account_id, event_id);
  if (!master) co_return std::unexpected(std::move(master.error()));
  // An exception shares its series' uid, so going on from one would delete that row and its
  // siblings by an id that names no master.
  if (master->recurrence_id)
    co_return std::unexpected(IpcError::validation_with_detail("error.calendar.exception_target_must_be_master",
                                                               "event_id=" + event_id + " is itself an exception"));
  auto calendar = co_await brimlet::calendar::storage::get_calendar(pool, master->calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto accepts = ensure_calendar_accepts_component(*calendar, brimlet::calendar::models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  // Master and exceptions share calendar and uid; the recurrence_id condition is what spares the
  // master. A master with three exceptions gives 3 here and keeps its own row.
  auto removed = db::execute(conn->get(), "DELETE FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL",
                             master->calendar_id, master->uid);
  // Given back before the result is looked at, so both outcomes release it and it is not held
  // through the awaits below, which go to the pool again.
  conn->release();
  if (!removed)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", removed.error().text()));
  const auto count = static_cast<std::uint64_t>(*removed);
  logging::info(log_target, "[IPC cleanup_orphan_event_exceptions] master_id={} uid={} removed={}", master->id,
                master->uid, count);
  // Nothing changed in the store, so neither an expansion nor a change event follows.
  if (count == 0) co_return count;

  // Read afresh after the delete. An error is a failed read, an empty result a master that is no
  // longer there.
  auto reread = co_await brimlet::calendar::storage::get_event(pool, master->id);
  if (!reread) co_return std::unexpected(keyed_internal(reread.error()));
  if (!*reread) co_return std::unexpected(event_not_found(master->id));
  const auto range = brimlet::calendar::coverage::expansion_range_for((*reread)->account_id).to_ical();
  auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(**reread), range.first,
                                                                                 range.second);
  // The rows are already gone, so a failed expansion is logged and the command still succeeds and
  // announces the change.
  if (!expanded)
    logging::warn(log_target, "[IPC cleanup_orphan_event_exceptions] 인스턴스 재확장 실패 master_id={}: {}", master->id,
                  expanded.error());
  emit_calendar_changed(app, account_id);
  co_return count;
}

}  // namespace brimlet::commands::calendar

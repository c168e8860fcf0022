// The exception row of one occurrence, for the editor of a single occurrence: read only, the same for every
// account kind.
#include "calendar/storage/events.h"
#include "commands/calendar/occurrence_rows.h"
#include "commands/calendar/series_commands.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<std::optional<brimlet::calendar::models::Event>>> find_exception_event(
    db::pool::PoolHandle pool, std::string master_id, std::string recurrence_id) {
  logging::debug("brimlet_desktop_lib::commands::calendar::exception_lookup",
                 "[IPC find_exception_event] master_id={} recurrence_id={}", master_id, recurrence_id);
  auto master = co_await brimlet::calendar::storage::get_event(pool, master_id);
  if (!master) co_return std::unexpected(keyed_internal(master.error()));
  if (!*master)
    co_return std::unexpected(
        keyed_internal("no rows returned by a query that expected to return at least one row"));
  // Any form of the occurrence's id finds its row: the one the listing gives, or its instant in UTC.
  auto found = co_await find_occurrence_exception(pool, **master, std::move(recurrence_id));
  if (!found) co_return std::unexpected(keyed_internal(found.error()));
  co_return std::move(*found);
}

}  // namespace brimlet::commands::calendar

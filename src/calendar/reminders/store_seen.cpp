/*
 * Takes the snapshot that kept readings are compared with, giving the error text instead of a
 * partial snapshot if either query fails.
 */
#include "calendar/reminders/store_seen.h"

#include "calendar/tz/zone.h"

namespace brimlet::calendar::reminders {

std::expected<StoreSeen, std::string> read_store_seen(db::Connection& conn) {
  StoreSeen seen;
  auto writes = conn.prepare(db::Cached{"SELECT account_id, writes FROM event_writes"});
  if (!writes) return std::unexpected(writes.error().text());
  for (;;) {
    auto row = writes->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    seen.writes.emplace(writes->column_text(0), writes->column_int(1));
  }
  // The order matters: calendars_on is compared element by element, so the same calendars in
  // another order would look like a change.
  auto on = db::query_texts(conn, db::Cached{"SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1 ORDER BY id"});
  if (!on) return std::unexpected(on.error().text());
  seen.calendars_on = std::move(*on);
  seen.zone = tz::local_zone().name();
  return seen;
}

}  // namespace brimlet::calendar::reminders

// A deleted event becomes a tombstone at once (its occurrences and reminders with it) and the command answers; the
// server delete follows in the resource's write order (CalDAV), or through the Google calendar push (Gmail).
#include "account/sync_profile.h"
#include "calendar/exceptions.h"
#include "calendar/storage/events.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_commands.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/write_guards.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kDeleteLog = "brimlet_desktop_lib::commands::calendar::delete_event";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;

// Folds three outcomes into two: a storage failure becomes an internal error, an empty result
// becomes "not found", and otherwise the event is moved out of the optional. The CalDAV path calls
// it again after the soft delete, so it depends on get_event still returning tombstoned rows.
asio::awaitable<Checked<models::Event>> read_event_row(const db::pool::PoolHandle& pool, const std::string& event_id) {
  auto read = co_await storage::get_event(pool, event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  if (!*read) co_return std::unexpected(event_not_found(event_id));
  co_return std::move(**read);
}

// Both refusals come before the first write, so a rejected delete leaves the event as it was.
// After the tombstone is stored, nothing here turns the answer into an error.
asio::awaitable<Checked<void>> delete_gmail(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id, std::string event_id) {
  auto row = co_await read_event_row(pool, event_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto calendar = co_await storage::get_calendar(pool, row->calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  // Access belongs to the calendar, not the event, which is why the event row had to be read first
  // to learn its calendar_id.
  if (models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kDeleteLog, "[IPC delete_event] read-only Gmail 캘린더 삭제 차단: calendar_id={}", calendar->id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  // A row with a recurrence_id stands for a single occurrence and is refused; an event without
  // one, a series master included, goes on to be deleted.
  if (row->recurrence_id) {
    logging::warn(kDeleteLog, "[IPC delete_event] Gmail 반복 개별 회차 삭제 미지원 (후속 change): event_id={}", event_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  logging::debug(kDeleteLog, "[IPC delete_event/gmail] account_id={} event_id={}", account_id, event_id);
  auto tombstoned = co_await storage::soft_delete_event(pool, event_id);
  if (!tombstoned) co_return std::unexpected(keyed_internal(tombstoned.error()));
  // The event is already deleted at this point, so leftover alerts are logged and the command
  // still reports success.
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, event_id, false);
  if (!alerts)
    logging::warn(kDeleteLog, "[delete_event/gmail] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  emit_calendar_changed(app, account_id);
  // No event id is passed on: the push has to find the tombstone in storage, so it must come after
  // the soft delete.
  spawn_gmail_push(pool, app, account_id);
  co_return Checked<void>{};
}

// The order matters: checks, a place in the push queue, the tombstone, the in-flight mark, the
// change signal, and last the server delete. The ticket and the job exist just for events that
// have a server URL.
asio::awaitable<Checked<void>> delete_caldav(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                             std::string account_id, std::string event_id) {
  logging::debug(kDeleteLog, "[IPC delete_event] account_id={} event_id={}", account_id, event_id);
  auto row = co_await read_event_row(pool, event_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Runs ahead of the folder check below, because that one can already remove data.
  auto owner_ok = co_await ensure_not_attendee_copy(pool, account_id, *row);
  if (!owner_ok) co_return std::unexpected(std::move(owner_ok.error()));
  if (!row->recurrence_id) {
    // Nothing of a series in a folder the server no longer has is there to delete: it goes here, and the folder
    // with its last item.
    auto dropped = co_await drop_if_folder_removed(pool, app, account_id, "event", row->calendar_id, row->uid);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    // True means the local removal is complete, so no tombstone is written and no server delete is
    // queued.
    if (*dropped) co_return Checked<void>{};
  }
  // An empty href stands for an event with no server address. It then skips the ticket, the
  // in-flight mark and the job, and the delete ends with the local tombstone.
  const std::string href = row->url.value_or("");
  // A create or update of this resource still queued sends its PUT first; the DELETE then removes what it wrote
  // instead of being overtaken by it.
  std::optional<caldav::push_queue::PushTicket> ticket;
  // Reserved before the soft delete suspends this coroutine, so the place in the write order is
  // fixed before other work gets to run.
  if (!href.empty()) ticket.emplace(reserve_event_push(*row));

  auto tombstoned = co_await storage::soft_delete_event(pool, event_id);
  if (!tombstoned) co_return std::unexpected(keyed_internal(tombstoned.error()));
  // Read again for updated_at as the soft delete left it. The job gets that stamp from the new
  // read, but its etag, calendar and uid from the row read before the delete.
  auto tombstone = co_await read_event_row(pool, event_id);
  if (!tombstone) co_return std::unexpected(std::move(tombstone.error()));
  if (!href.empty()) {
    // Marks by calendar and uid, not by row id, so the mark belongs to the resource that the
    // DELETE addresses. A failure is logged and the delete still goes out.
    auto inflight = co_await storage::mark_push_inflight_events(pool, row->calendar_id, row->uid);
    if (!inflight)
      logging::warn(kDeleteLog, "[delete_event] push_attempt 마킹 실패: {} event_id={}", inflight.error(), event_id);
  }
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, event_id, false);
  if (!alerts) logging::warn(kDeleteLog, "[delete_event] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  emit_calendar_changed(app, account_id);
  // The ticket is set exactly when href is non-empty, so the job has an address to delete. It is
  // moved in, and the command answers without waiting for the server.
  if (ticket)
    spawn_event_delete(EventDeleteJob{std::move(*ticket), pool, app, event_id, account_id, row->calendar_id, row->uid,
                                      href, tombstone->updated_at, row->etag});
  co_return Checked<void>{};
}

}  // namespace

// The account type is settled before the arguments are moved into one of the two paths; after that
// move this function must not read them again.
asio::awaitable<Checked<void>> delete_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id, std::string event_id) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto done = co_await delete_gmail(std::move(pool), std::move(app), std::move(account_id), std::move(event_id));
    co_return done;
  }
  auto done = co_await delete_caldav(std::move(pool), std::move(app), std::move(account_id), std::move(event_id));
  co_return done;
}

}  // namespace brimlet::commands::calendar

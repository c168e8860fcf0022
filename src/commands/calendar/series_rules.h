#pragma once
// What every recurring-series command shares: loading the master with the checks that come before any write, the
// master's stored values as the store's upsert takes them, and the one transaction that saves the master, removes
// the exception rows that no longer belong and gives every row of the series the new resource text.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/push_queue.h"
#include "calendar/models.h"
#include "calendar/storage/events.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/series_href.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::commands::calendar {

// The master row by id, refused when it belongs to another account than the command's: one account's
// credentials and change events never reach another account's series.
asio::awaitable<Checked<brimlet::calendar::models::Event>> load_series_row(db::pool::PoolHandle pool,
                                                                           const std::string& account_id,
                                                                           const std::string& event_id);

// The row has a rule and is no exception itself; `master_key` names the refusal of the latter.
Checked<void> check_recurring_master(const brimlet::calendar::models::Event& row, const std::string& event_id,
                                     std::string_view master_key);

// A CalDAV (or local) series after its checks, with the write-order turn of its resource and the PUT
// precondition read before any write.
struct CaldavSeries {
  brimlet::calendar::models::Event master;
  brimlet::calendar::models::Calendar calendar;
  caldav::push_queue::PushTicket ticket;
  caldav::client::IpcPutPre precondition;
};
// Load, folder writable (`action`), reserve the turn, read the precondition, then the recurring, master, calendar,
// component and owner checks.
asio::awaitable<Checked<CaldavSeries>> open_caldav_series(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string event_id, std::string action,
                                                          std::string_view master_key);

struct GoogleSeries {
  brimlet::calendar::models::Event master;
  brimlet::calendar::models::Calendar calendar;
};
// Load, recurring and master checks, the calendar, a read-only Google calendar refused, optionally the component.
asio::awaitable<Checked<GoogleSeries>> open_google_series(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string event_id, std::string_view master_key,
                                                          bool check_component);

// The row's own columns as the upsert takes them, marked dirty.
brimlet::calendar::storage::EventValues stored_values(const brimlet::calendar::models::Event& row,
                                                      const std::string& account_id);

// "SELECT ical_data FROM events WHERE id = ?"; NULL or no row give the empty text.
asio::awaitable<Checked<std::string>> stored_series_text(db::pool::PoolHandle pool, std::string event_id);

// On the caller's transaction: the master saved through the upsert, the listed rows deleted, the new text copied to
// every other row of the series. With `in_flight_mark`, every row of the series is also marked in flight by that
// same write for the push the save queues. The master's id.
Checked<std::string> save_series_on_conn(db::Connection& conn, const brimlet::calendar::storage::EventValues& master,
                                         const std::vector<std::string>& delete_ids, const std::string& master_id,
                                         const std::optional<std::string>& in_flight_mark = std::nullopt);

// All of the above in one transaction, so that a failure or a kill leaves the series as it was.
asio::awaitable<Checked<std::string>> save_series(db::pool::PoolHandle pool,
                                                  brimlet::calendar::storage::EventValues master,
                                                  std::vector<std::string> delete_ids, std::string master_id);

// Who and what a rewritten master VEVENT names: its attendees, ORGANIZER and author for the command's account,
// and its managed attachments.
struct SeriesAuthoring {
  std::vector<caldav::ical::ParsedAttendee> attendees;
  OrganizerAndAuthor people;
  std::vector<caldav::ical::ParsedAttachment> attachments;
};
asio::awaitable<Checked<SeriesAuthoring>> series_authoring(db::pool::PoolHandle pool, std::string account_id,
                                                           brimlet::calendar::models::Event master);
// The master's VEVENT fields with SEQUENCE one higher and no alarms; callers change the recurrence.
caldav::ical::EventFields master_fields(const brimlet::calendar::models::Event& master, const SeriesAuthoring& authoring);
// The master's values as rewritten: the new text, SEQUENCE one higher, attendees and author as resolved.
brimlet::calendar::storage::EventValues rewritten_master_values(const brimlet::calendar::models::Event& master,
                                                                const std::string& account_id,
                                                                const SeriesAuthoring& authoring, std::string text);

// After the local writes of a CalDAV series command: the master read again and re-expanded (a failure of the
// expansion is logged with `expand_warning`), the change event, and the push of `text` to the master's address
// under the turn and precondition taken before the writes. A master that was never on the server is not pushed.
// After the local writes of a Google series command: the master re-expanded, its reminders removed, the change
// event, and the account's Google push started.
asio::awaitable<void> finish_google_series(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                           std::string account_id, std::string master_id);

asio::awaitable<Checked<void>> finish_caldav_series(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string account_id, CaldavSeries series, std::string text,
                                                    std::string name, std::string resource_id,
                                                    std::string_view expand_warning);

}  // namespace brimlet::commands::calendar

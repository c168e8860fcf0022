// Editing one occurrence of a Google recurring event: a dirty exception row without resource text, which the
// account's Google push turns into a change of the series' instance.
#include <algorithm>

#include "account/manager.h"
#include "calendar/exceptions.h"
#include "calendar/google_sync/meet_checks.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/side_columns.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/exception_attendees.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/occurrence_id.h"
#include "commands/calendar/occurrence_rows.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_rules.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::UpdateEventExceptionRequest;

// Builds the whole exception row from the request, the series' master and any row the occurrence
// already has, then returns the row's id. The row is saved first because alarms, end zone, Meet
// choice and conference data are written afterwards by that id. The first failing step ends the
// coroutine with its error.
asio::awaitable<Checked<std::string>> save_gmail_exception_local(db::pool::PoolHandle pool, const GoogleSeries& series,
                                                                 std::string account_id, std::string account_email,
                                                                 const UpdateEventExceptionRequest& r) {
  const models::Event& master = series.master;
  // The occurrence's row as stored, whichever form of its id the request gave (a pushed row is rewritten with the
  // id in the series' frame): a second edit changes that row, never a twin of it.
  auto existing = co_await find_occurrence_exception(pool, master, r.recurrence_id);
  if (!existing) co_return std::unexpected(keyed_internal(existing.error()));
  // A stored row's own recurrence id wins over the form in the request; the request's form is used
  // for a first edit, or when the stored row has none.
  const std::string stored_id = *existing ? (*existing)->recurrence_id.value_or(r.recurrence_id) : r.recurrence_id;
  std::optional<std::string> alarms = alarms_to_json(r.alarms);
  // A request without alarms means "leave them as they are". They are read from the occurrence's
  // own row when there is one, otherwise from the master, so a first edit inherits the series'
  // alarms and the write further down puts back the same value.
  if (!r.alarms) {
    const std::string alarms_of = *existing ? (*existing)->id : master.id;
    auto stored = co_await storage::get_event_alarms_json(pool, alarms_of);
    if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
    alarms = *stored;
  }
  const auto attendees = gmail_exception_attendees(master, *existing, r.attendees, account_email, series.calendar.url);

  storage::EventValues v;
  v.calendar_id = master.calendar_id;
  v.account_id = account_id;
  v.uid = master.uid;
  // Carried over from the stored row, since the save below is given a freshly built set of values.
  // A first edit has no url.
  if (*existing && (*existing)->url) v.url = (*existing)->url;
  // These fields go in exactly as sent, with no fallback to the master, so the caller has to send
  // the complete occurrence and not just what changed.
  v.summary = r.summary;
  v.description = r.description;
  v.location = r.location;
  v.duration = r.duration;
  v.all_day = r.all_day;
  v.dtstart = r.dtstart;
  v.dtend = r.dtend;
  v.status = master.status;
  // None in the request takes the master's value here, and likewise for colour, transparency and
  // classification below.
  v.event_timezone = r.event_timezone ? r.event_timezone : master.event_timezone;
  v.organizer = master.organizer;
  v.organizer_cn = master.organizer_cn;
  v.color = r.color ? r.color : master.color;
  v.transp = r.transp ? r.transp : master.transp;
  v.classification = r.classification ? r.classification : master.classification;
  // Never below what the occurrence already carried: attendees' clients would take the lower as an older update.
  const std::int64_t carried = *existing ? std::int64_t{(*existing)->sequence} : std::int64_t{master.sequence};
  // With the master at 3 and no sequence in the request, a first edit gets max(4, 3) = 4. If the
  // occurrence already carries 6, it gets max(4, 6) = 6. A requested 2 against a carried 5 stays
  // at 5.
  v.sequence = std::max(r.sequence ? std::int64_t{*r.sequence} : std::int64_t{master.sequence} + 1, carried);
  v.attendees_json = storage::attendees_to_json_from_event_attendees(attendees);
  v.dirty = true;
  auto saved = co_await storage::save_event_with_recurrence(pool, std::move(v), stored_id, master.id);
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  const std::string id = *saved;
  // Only a newly created row copies the series' conference data; a row edited before keeps what it
  // holds. The first bound id is the master that is read, the second the exception that is
  // written.
  if (!*existing) {
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto copied = db::execute(conn->get(),
                              "UPDATE events SET conference_json = (SELECT conference_json FROM events WHERE id = ?) "
                              "WHERE id = ?",
                              master.id, id);
    if (!copied)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", copied.error().text()));
  }
  // Written on each edit, also when the value is none, so the stored alarms match what was worked
  // out above.
  auto alarms_set = co_await storage::set_event_alarms_json(pool, id, alarms);
  if (!alarms_set) co_return std::unexpected(keyed_internal(alarms_set.error()));
  if (master.event_end_timezone) {
    auto zone_set = co_await storage::set_event_end_timezone(pool, id, master.event_end_timezone);
    if (!zone_set) co_return std::unexpected(keyed_internal(zone_set.error()));
  }
  // None leaves the Meet choice unwritten, while true and false are both stored.
  if (r.use_google_meet) {
    auto meet_set = co_await storage::set_event_meet(pool, id, *r.use_google_meet);
    if (!meet_set) co_return std::unexpected(keyed_internal(meet_set.error()));
  }
  co_return id;
}

}  // namespace

// Runs its checks in order before the first write: the series must open, the occurrence must pass
// its check, and a Meet change must be allowed. A refusal at one of them therefore leaves no dirty
// row behind for the push to pick up.
asio::awaitable<Checked<std::string>> update_event_exception_gmail(db::pool::PoolHandle pool, SeriesApp app,
                                                                   std::string account_id, UpdateEventExceptionRequest r) {
  auto opened = co_await open_google_series(pool, account_id, r.event_id,
                                            "error.calendar.exception_target_must_be_master", true);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto named = co_await check_series_occurrence(pool, opened->master, r.recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  // Permission is asked only when the request mentions Meet, so an ordinary edit of time or title
  // does not depend on it.
  if (r.use_google_meet) {
    auto allowed = co_await brimlet::calendar::google_sync::authorize_meet_change(app, pool, opened->master,
                                                                                  opened->calendar, *r.use_google_meet);
    if (!allowed) co_return std::unexpected(keyed_internal(allowed.error()));
  }
  // The account's address is needed to work out the exception's attendee list.
  auto account = co_await account::manager::get_account(pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto id = co_await save_gmail_exception_local(pool, *opened, account_id, account->email, r);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Reached only once the row is saved, so the edit is already stored when the series is finished
  // off. The caller gets the row's id whatever comes of this step.
  co_await finish_google_series(pool, app, account_id, opened->master.id);
  co_return std::move(*id);
}

}  // namespace brimlet::commands::calendar

// Deleting one occurrence of a recurring event: on CalDAV and local calendars the occurrence joins the master's
// EXDATE list and leaves the resource with its exception; on Google calendars it becomes a cancelled exception row.
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "calendar/frame_normalize.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/exdate_list.h"
#include "commands/calendar/occurrence_id.h"
#include "commands/calendar/occurrence_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/query_failed.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_rules.h"
#include "commands/calendar/vevent_filter.h"
#include "account/sync_profile.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kOccurrenceLog = "brimlet_desktop_lib::commands::calendar::occurrence_delete";
// Handed to both series openers, so the CalDAV and the Google path answer with the same key.
constexpr std::string_view kMasterKey = "error.calendar.exception_target_must_be_master";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::DeleteEventOccurrenceRequest;

// The id of the exception row of the occurrence, found by the instant it names.
asio::awaitable<Checked<std::optional<std::string>>> occurrence_exception_id(db::pool::PoolHandle pool,
                                                                             const models::Event& master,
                                                                             std::string recurrence_id) {
  // Keeps three results apart: a failed lookup is an error, no exception row is an empty optional,
  // otherwise the row's id. The CalDAV path uses the id to remove the row, the Google path to mark
  // it cancelled.
  auto found = co_await find_occurrence_exception(pool, master, std::move(recurrence_id));
  if (!found) co_return std::unexpected(keyed_internal(found.error()));
  if (!*found) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*found)->id);
}

// A UTC occurrence of a zoned timed series as the series' wall time, so that the EXDATE list keeps one form and
// its TZID.
std::string occurrence_in_series_frame(const models::Event& master, const std::string& recurrence_id) {
  // In a series set in Asia/Seoul, an occurrence named as 01:00 UTC comes back as 10:00 wall time.
  // When no conversion results, the id is used just as it was sent.
  auto frame = brimlet::calendar::frame_normalize::to_event_timezone_frame(recurrence_id, std::nullopt, std::nullopt,
                                                                           master.all_day, master.event_timezone);
  return frame ? frame->dtstart : recurrence_id;
}

// Checks come first, then the new resource text is built, then the rows are saved, and only then
// is the series finished with that same text. An error in any step before the save returns with
// the series rows not yet rewritten.
asio::awaitable<Checked<void>> delete_occurrence_caldav(db::pool::PoolHandle pool, SeriesApp app,
                                                        std::string account_id, DeleteEventOccurrenceRequest r) {
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kOccurrenceLog, "[IPC delete_event_occurrence] account_id={} master_id={} recurrence_id={} tzid={}",
                 account_id, r.event_id, r.recurrence_id,
                 r.recurrence_id_tzid ? "Some(\"" + *r.recurrence_id_tzid + "\")" : std::string("None"));
  auto opened = co_await open_caldav_series(pool, account_id, r.event_id, "delete_event_occurrence", kMasterKey);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  CaldavSeries series = std::move(*opened);
  const models::Event& master = series.master;
  auto named = co_await check_series_occurrence(pool, master, r.recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));

  // The lookup takes the id as it was sent; the wall-time form made next is for the EXDATE list
  // alone.
  auto exception_id = co_await occurrence_exception_id(pool, master, r.recurrence_id);
  if (!exception_id) co_return std::unexpected(std::move(exception_id.error()));
  const std::string occurrence = occurrence_in_series_frame(master, r.recurrence_id);
  // Computed once and used twice, in the resource text and in the master's row, so that the two
  // hold the same exclusions.
  const std::string exdate = add_exdate(master.exdate, occurrence);

  auto authoring = co_await series_authoring(pool, account_id, master);
  if (!authoring) co_return std::unexpected(std::move(authoring.error()));
  auto fields = master_fields(master, *authoring);
  fields.exdate = exdate;
  // The series keeps its reminders: the master is laid over the stored one, whose alarms stay only while asked for.
  fields.alarms = master.alarms;
  const std::string vevent = caldav::ical::to_ical_vevent_with_attachments(fields);
  // An empty text means the writer could not produce the event. Stopping here keeps an empty
  // master from being laid over the stored resource.
  if (vevent.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));

  auto stored = co_await stored_series_text(pool, master.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Laid over the series' resource: only the rule's exclusions change, what other clients wrote stays. The
  // occurrence's exception goes in whatever form its client wrote its id.
  const auto remaining =
      filter_out_exception_vevents(*stored, r.recurrence_id, r.recurrence_id_tzid, series_frame_of(master));
  // The exception is filtered out before the master is patched, so the resulting text excludes the
  // occurrence by EXDATE and no longer carries its separate VEVENT.
  std::string text = caldav::ical::patch_stored_vevent(remaining, vevent);

  auto values = rewritten_master_values(master, account_id, *authoring, text);
  // The master in hand still has the old list, so the extended one is set on the row values
  // explicitly.
  values.exdate = exdate;
  // Holds one id or none. It goes to the same save as the master's values, so the exception row is
  // dropped along with the rewrite that excludes its occurrence.
  std::vector<std::string> gone;
  if (*exception_id) gone.push_back(**exception_id);
  auto saved = co_await save_series(pool, std::move(values), std::move(gone), master.id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  // The master is a reference into the series, which is moved away in the next call. The id is
  // copied first because argument evaluation order is not fixed and the reference must not be read
  // after the move.
  const std::string master_id = master.id;
  auto finished = co_await finish_caldav_series(pool, app, account_id, std::move(series), std::move(text),
                                                "delete_event_occurrence", master_id,
                                                "EXDATE 적용 후 인스턴스 재확장 실패 (master_id={}): {}");
  co_return finished;
}

// The master's row and its rule are left as they are here. The deletion is carried by a single
// exception row, either inserted as cancelled or, if the occurrence already has one, changed to
// cancelled in place.
asio::awaitable<Checked<void>> delete_occurrence_gmail(db::pool::PoolHandle pool, SeriesApp app,
                                                       std::string account_id, DeleteEventOccurrenceRequest r) {
  auto opened = co_await open_google_series(pool, account_id, r.event_id, kMasterKey, false);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const models::Event& master = opened->master;
  auto named = co_await check_series_occurrence(pool, master, r.recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  auto exception_id = co_await occurrence_exception_id(pool, master, r.recurrence_id);
  if (!exception_id) co_return std::unexpected(std::move(exception_id.error()));
  if (!*exception_id) {
    storage::EventValues v;
    v.calendar_id = master.calendar_id;
    v.account_id = account_id;
    v.uid = master.uid;
    // The occurrence has no exception of its own, so its start is the very instant the recurrence
    // id names.
    v.dtstart = r.recurrence_id;
    v.status = "CANCELLED";
    v.summary = master.summary;
    v.event_timezone = master.event_timezone;
    v.all_day = master.all_day;
    // One above the master's number, so a master at 3 gives an exception at 4. The value is
    // widened to 64 bits before the addition.
    v.sequence = std::int64_t{master.sequence} + 1;
    v.dirty = true;
    auto saved = co_await storage::save_event_with_recurrence(pool, std::move(v), r.recurrence_id, master.id);
    if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  } else {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(query_failed(conn.error()));
    // SQLite evaluates the right-hand sides against the row as it was, so last_known_etag receives
    // the old etag although the same statement clears it. With etag "a" and last_known_etag "b"
    // the row ends with NULL and "a"; with etag already NULL, "b" is kept, so deleting twice does
    // not lose it.
    auto marked = db::execute(conn->get(),
                              "UPDATE events SET status = 'CANCELLED', etag = NULL, last_known_etag = COALESCE(etag, "
                              "last_known_etag), dirty = 1, updated_at = ? WHERE id = ?",
                              storage::now_text(), **exception_id);
    if (!marked) co_return std::unexpected(query_failed(marked.error()));
  }
  // Both branches have left a dirty cancelled row by this point, and a failed write has already
  // returned, so the series is finished only after the change is stored.
  co_await finish_google_series(pool, app, account_id, master.id);
  co_return Checked<void>{};
}

}  // namespace

// The kind of account alone picks the path. That check is awaited before the account id and
// request are moved, and just one branch takes them.
asio::awaitable<Checked<void>> delete_event_occurrence(db::pool::PoolHandle pool, SeriesApp app,
                                                       std::string account_id, DeleteEventOccurrenceRequest request) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto done = co_await delete_occurrence_gmail(pool, app, std::move(account_id), std::move(request));
    co_return done;
  }
  auto done = co_await delete_occurrence_caldav(pool, app, std::move(account_id), std::move(request));
  co_return done;
}

}  // namespace brimlet::commands::calendar

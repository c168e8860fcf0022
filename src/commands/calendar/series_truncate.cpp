// Ending a series at a date: its rule gets an UNTIL just before the point and the exceptions at or after it go, from
// the rows and from the resource text, in one transaction.
#include "account/sync_profile.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "calendar/recur_text/format.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/google_series.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_rules.h"
#include "commands/calendar/series_end.h"
#include "commands/calendar/vevent_filter.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

// Shortens a series without creating a second one, by one of two paths chosen by account type.
// Both compute the end with series_end_at and save rule and exceptions together. The CalDAV path
// also rewrites the resource text and passes the turn, precondition and text on to
// finish_caldav_series. The Google path changes rows only and leaves the sending to the account's
// push, which finish_google_series starts.
constexpr std::string_view kTruncateLog = "brimlet_desktop_lib::commands::calendar::series_truncate";
// Both paths refuse an exception row with the same key that a split uses.
constexpr std::string_view kSplitMasterKey = "error.calendar.split_target_must_be_master";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::TruncateRecurringEventFutureRequest;

// Builds the shortened text before saving anything, so an invalid start or a failed read leaves
// the series as it was. The turn and precondition stay in series until the finishing step.
asio::awaitable<Checked<void>> truncate_caldav(db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
                                               TruncateRecurringEventFutureRequest r) {
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kTruncateLog, "[IPC truncate_recurring_event_future] account_id={} master_id={} split_at={}",
                 account_id, r.event_id, r.split_at);
  auto opened =
      co_await open_caldav_series(pool, account_id, r.event_id, "truncate_recurring_event_future", kSplitMasterKey);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  CaldavSeries series = std::move(*opened);
  // A reference into series, valid only until series is moved into finish_caldav_series.
  const models::Event& master = series.master;
  auto end = series_end_at(master, r.split_at);
  if (!end) co_return std::unexpected(std::move(end.error()));

  // Lists the exception rows to delete, using the same end->cut that filters the text below. With
  // a cut at 10 June, an exception on 3 June keeps its row and its VEVENT, and one on 17 June
  // loses both.
  auto later = co_await later_exception_ids(pool, master, end->cut);
  if (!later) co_return std::unexpected(std::move(later.error()));
  auto authoring = co_await series_authoring(pool, account_id, master);
  if (!authoring) co_return std::unexpected(std::move(authoring.error()));
  auto fields = master_fields(master, *authoring);
  fields.rrule = end->rrule;
  // The series keeps its reminders: the master is laid over the stored one, whose alarms stay only while asked for.
  fields.alarms = master.alarms;
  const std::string vevent = caldav::ical::to_ical_vevent_with_attachments(fields);
  if (vevent.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));
  auto stored = co_await stored_series_text(pool, master.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The later exceptions are filtered out of the stored text first, then the shortened master is
  // laid over what is left, so earlier exceptions survive.
  std::string text =
      caldav::ical::patch_stored_vevent(keep_vevents_before(*stored, end->cut, master.event_timezone), vevent);

  auto values = rewritten_master_values(master, account_id, *authoring, text);
  // rewritten_master_values does not shorten the rule. Without this line the row would keep the
  // old one, and re-expansion would bring the removed occurrences back.
  values.rrule = end->rrule;
  auto saved = co_await save_series(pool, std::move(values), std::move(*later), master.id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Copied because master refers into series, which the next call moves from, and the order in
  // which arguments are evaluated is not fixed.
  const std::string master_id = master.id;
  auto finished = co_await finish_caldav_series(pool, app, account_id, std::move(series), std::move(text),
                                                "truncate_recurring_event_future", master_id,
                                                "RRULE UNTIL 적용 후 인스턴스 재확장 실패 (master_id={}): {}");
  co_return finished;
}

// Needs no resource text, precondition or turn: the row changes are committed here and the
// account's push sends them.
asio::awaitable<Checked<void>> truncate_gmail(db::pool::PoolHandle pool, SeriesApp app, std::string account_id,
                                              TruncateRecurringEventFutureRequest r) {
  auto opened = co_await open_google_series(pool, account_id, r.event_id, kSplitMasterKey, true);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const models::Event master = std::move(opened->master);
  auto end = series_end_at(master, r.split_at);
  if (!end) co_return std::unexpected(std::move(end.error()));

  // The checks and the new end are settled before this point, so the write transaction covers just
  // the shortening and its commit.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", tx.error().text()));
  // Sets the shortened rule and deletes the stale exceptions on this connection. The result is the
  // number deleted, used only in the log line.
  auto deleted = shorten_gmail_series_on_conn(tx->conn(), master, end->rrule, end->cutoff);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  auto committed = tx->commit();
  if (!committed)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", committed.error().text()));
  logging::debug(kTruncateLog, "[truncate/gmail] master_id={} until={} stale_exceptions_deleted={}", master.id,
                 end->until, *deleted);
  // Comes after the commit, so the re-expansion and the push see the shortened rule. It returns no
  // result, so the command succeeds once the commit has.
  co_await finish_google_series(pool, app, account_id, master.id);
  co_return Checked<void>{};
}

}  // namespace

asio::awaitable<Checked<void>> truncate_recurring_event_future(db::pool::PoolHandle pool, SeriesApp app,
                                                               std::string account_id,
                                                               TruncateRecurringEventFutureRequest request) {
  // The account type alone picks the path, before any series row is loaded.
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto done = co_await truncate_gmail(pool, app, std::move(account_id), std::move(request));
    co_return done;
  }
  auto done = co_await truncate_caldav(pool, app, std::move(account_id), std::move(request));
  co_return done;
}

}  // namespace brimlet::commands::calendar

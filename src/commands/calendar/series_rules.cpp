/*
 * Carries a change to a whole recurring series from its first checks to the start of its push. The
 * two open functions load the master and refuse rows that cannot be changed this way;
 * series_authoring, master_fields and rewritten_master_values prepare the new version's text
 * fields and column values. save_series stores the master, removes the given exceptions and copies
 * the text to the remaining rows in one transaction. The finish functions belong after that save:
 * they expand instances, announce the change and start the push. For CalDAV, the turn reserved at
 * opening travels inside CaldavSeries until the push job takes it over.
 */
#include "commands/calendar/series_rules.h"

#include "calendar/exceptions.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "calendar/coverage.h"
#include "calendar/recurrence/instances.h"
#include "commands/calendar/series_push.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;

IpcError series_query_failed(std::string text) {
  return IpcError::database_with_detail("error.database.query_failed", std::move(text));
}

}  // namespace

// The ids are references held across a suspension, so the caller must keep them alive until this
// finishes; the open functions do so by awaiting it at once with their own by-value parameters.
asio::awaitable<Checked<models::Event>> load_series_row(db::pool::PoolHandle pool, const std::string& account_id,
                                                        const std::string& event_id) {
  auto read = co_await storage::get_event(pool, event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  if (!*read)
    co_return std::unexpected(
        keyed_internal("error.internal.unknown: no rows returned by a query that expected to return at least one row"));
  // The lookup goes by event id alone, so ownership is checked here. A row of another account is
  // reported as not found, whereas a missing row is an internal error.
  if ((*read)->account_id != account_id)
    co_return std::unexpected(IpcError::not_found_with_detail("error.calendar.event_not_found", "event_id=" + event_id));
  co_return std::move(**read);
}

// A NULL and an empty rrule both count as not recurring. That test comes first, so an exception
// without a rule gets not_a_recurring_event; master_key is used only for a row that has both a
// rule and a recurrence id.
Checked<void> check_recurring_master(const models::Event& row, const std::string& event_id, std::string_view master_key) {
  if (!row.rrule || row.rrule->empty())
    return std::unexpected(
        IpcError::validation_with_detail("error.calendar.not_a_recurring_event", "event_id=" + event_id + " (no rrule)"));
  if (row.recurrence_id)
    return std::unexpected(IpcError::validation_with_detail(std::string(master_key),
                                                            "event_id=" + event_id + " is itself an exception"));
  return {};
}

asio::awaitable<Checked<CaldavSeries>> open_caldav_series(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string event_id, std::string action,
                                                          std::string_view master_key) {
  auto master = co_await load_series_row(pool, account_id, event_id);
  if (!master) co_return std::unexpected(std::move(master.error()));
  // Checked before the turn is reserved, so a read-only folder is refused without entering the
  // push queue.
  auto folder_ok = co_await ensure_event_folder_not_read_only(pool, master->calendar_id, action);
  if (!folder_ok) co_return std::unexpected(std::move(folder_ok.error()));
  // The turn comes before the precondition and before any write: a push of this series still on the wire either
  // ends first or hands its outcome to this command's push. A refusal below drops the ticket, passing the turn on.
  auto ticket = reserve_event_push(*master);
  auto precondition = co_await storage::event_put_precondition(pool, master->id);
  auto rule_ok = check_recurring_master(*master, event_id, master_key);
  if (!rule_ok) co_return std::unexpected(std::move(rule_ok.error()));
  auto calendar = co_await storage::get_calendar(pool, master->calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));
  auto owner_ok = co_await ensure_not_attendee_copy(pool, account_id, *master);
  if (!owner_ok) co_return std::unexpected(std::move(owner_ok.error()));
  co_return CaldavSeries{std::move(*master), std::move(*calendar), std::move(ticket), precondition};
}

// Unlike the CalDAV opening, this reserves no turn and reads no precondition, because
// finish_google_series starts a push by account and has no use for either. The caller decides
// through check_component whether the calendar must also accept events.
asio::awaitable<Checked<GoogleSeries>> open_google_series(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string event_id, std::string_view master_key,
                                                          bool check_component) {
  auto master = co_await load_series_row(pool, account_id, event_id);
  if (!master) co_return std::unexpected(std::move(master.error()));
  auto rule_ok = check_recurring_master(*master, event_id, master_key);
  if (!rule_ok) co_return std::unexpected(std::move(rule_ok.error()));
  auto calendar = co_await storage::get_calendar(pool, master->calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  if (models::is_read_only_access_level(calendar->access_level))
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  if (check_component) {
    auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
    if (!accepts) co_return std::unexpected(std::move(accepts.error()));
  }
  co_return GoogleSeries{std::move(*master), std::move(*calendar)};
}

// Copies the row's columns as they stand, with the sequence not raised. ical_data and
// attendees_json are not filled in here; rewritten_master_values adds both. Saved without
// ical_data, the values make save_series_on_conn leave the exceptions' text alone.
storage::EventValues stored_values(const models::Event& row, const std::string& account_id) {
  storage::EventValues v;
  v.calendar_id = row.calendar_id;
  v.account_id = account_id;
  v.uid = row.uid;
  v.dtstart = row.dtstart;
  // The rewritten series keeps the row's ETag: being dirty, the save also records it as last_known_etag, and the
  // series' PUT takes its precondition from the two.
  v.etag = row.etag;
  v.url = row.url;
  v.summary = row.summary;
  v.description = row.description;
  v.location = row.location;
  v.dtend = row.dtend;
  v.rrule = row.rrule;
  v.status = row.status;
  v.duration = row.duration;
  v.event_timezone = row.event_timezone;
  v.exdate = row.exdate;
  v.rdate = row.rdate;
  v.organizer = row.organizer;
  v.organizer_cn = row.organizer_cn;
  v.color = row.color;
  v.transp = row.transp;
  v.classification = row.classification;
  v.ni_author_email = row.ni_author_email;
  v.ni_author_cn = row.ni_author_cn;
  v.all_day = row.all_day;
  v.dirty = true;
  v.sequence = row.sequence;
  return v;
}

// A missing row and a NULL text both come back as an empty string, so a caller cannot tell them
// apart; only database failures are errors.
asio::awaitable<Checked<std::string>> stored_series_text(db::pool::PoolHandle pool, std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(series_query_failed(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT ical_data FROM events WHERE id = ?");
  if (!stmt) co_return std::unexpected(series_query_failed(stmt.error().text()));
  stmt->bind_all(event_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(series_query_failed(row.error().text()));
  if (!*row) co_return std::string();
  co_return stmt->column_optional_text(0).value_or("");
}

// Runs inside the caller's transaction: an error can come after some of the writes, so the caller
// must roll back rather than commit. Deletions precede the text copy, which spares writing the
// whole text into rows about to go. An id in delete_ids that matches no row is not an error.
Checked<std::string> save_series_on_conn(db::Connection& conn, const storage::EventValues& master,
                                         const std::vector<std::string>& delete_ids, const std::string& master_id,
                                         const std::optional<std::string>& in_flight_mark) {
  auto saved = storage::save_event_with_recurrence_on_conn(conn, master, std::nullopt, std::nullopt);
  if (!saved) return std::unexpected(keyed_internal(saved.error()));
  for (const auto& id : delete_ids) {
    auto gone = db::execute(conn, "DELETE FROM events WHERE id = ?", id);
    if (!gone) return std::unexpected(series_query_failed(gone.error().text()));
  }
  if (master.ical_data && in_flight_mark) {
    // Each row holds the whole text, so a mark written apart from this copy rewrote the whole series once more.
    // The master takes it too: its upsert cleared its push state.
    auto copied = db::execute(conn,
                              "UPDATE events SET ical_data = ?, push_status = 'pending', last_push_at = ? "
                              "WHERE calendar_id = ? AND uid = ?",
                              *master.ical_data, *in_flight_mark, master.calendar_id, master.uid);
    if (!copied) return std::unexpected(series_query_failed(copied.error().text()));
  } else if (master.ical_data) {
    // The save has already given the master its text, so only the exceptions are written, and
    // their push state stays untouched. With three exceptions and one of them deleted, this
    // updates two rows, while the marked branch above updates three.
    auto copied = db::execute(conn, "UPDATE events SET ical_data = ? WHERE calendar_id = ? AND uid = ? AND id != ?",
                              *master.ical_data, master.calendar_id, master.uid, master_id);
    if (!copied) return std::unexpected(series_query_failed(copied.error().text()));
  }
  return std::move(*saved);
}

asio::awaitable<Checked<std::string>> save_series(db::pool::PoolHandle pool, storage::EventValues master,
                                                  std::vector<std::string> delete_ids, std::string master_id) {
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer is met
  // here and not between the writes below. Every failure returns before the commit.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(series_query_failed(tx.error().text()));
  auto saved = save_series_on_conn(tx->conn(), master, delete_ids, master_id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(series_query_failed(committed.error().text()));
  co_return std::move(*saved);
}

asio::awaitable<Checked<SeriesAuthoring>> series_authoring(db::pool::PoolHandle pool, std::string account_id,
                                                           models::Event master) {
  SeriesAuthoring out;
  out.attendees = to_parsed_attendees(master.attendees);
  // The attendees are parsed first because this call needs to know whether there are any.
  auto people = co_await resolve_organizer_and_author(pool, account_id, master.organizer, !out.attendees.empty());
  if (!people) co_return std::unexpected(std::move(people.error()));
  out.people = std::move(*people);
  // Carried over from the stored event so that the rewritten text can list them again.
  auto attachments = co_await existing_event_attachments(pool, master.id);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  out.attachments = std::move(*attachments);
  co_return out;
}

caldav::ical::EventFields master_fields(const models::Event& master, const SeriesAuthoring& authoring) {
  caldav::ical::EventFields f;
  f.uid = master.uid;
  f.summary = master.summary.value_or("");
  f.dtstart = master.dtstart;
  f.dtend = master.dtend;
  f.location = master.location;
  f.description = master.description;
  f.all_day = master.all_day;
  f.duration = master.duration;
  f.time_zone = master.event_timezone;
  f.rrule = master.rrule;
  f.exdate = master.exdate;
  f.status = master.status;
  f.color = master.color;
  f.transp = master.transp;
  f.classification = master.classification;
  // rewritten_master_values adds one to the same stored number, and the two must stay in step: a
  // master stored at 4 gets 5 both in its text and in its column.
  f.sequence = std::int64_t{master.sequence} + 1;
  f.attendees = authoring.attendees;
  f.organizer = authoring.people.organizer;
  f.author = authoring.people.author;
  f.attachments = authoring.attachments;
  return f;
}

storage::EventValues rewritten_master_values(const models::Event& master, const std::string& account_id,
                                             const SeriesAuthoring& authoring, std::string text) {
  auto v = stored_values(master, account_id);
  v.ical_data = std::move(text);
  v.sequence = std::int64_t{master.sequence} + 1;
  v.attendees_json = storage::attendees_to_json(authoring.attendees);
  // Without a resolved author, the author columns copied from the row by stored_values remain.
  if (authoring.people.author) {
    v.ni_author_email = authoring.people.author->email;
    v.ni_author_cn = authoring.people.author->cn;
  }
  return v;
}

// Call this once the save has committed: the expansion is given only the pool and the id, so it
// cannot see a change still held in an open transaction.
asio::awaitable<void> finish_google_series(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                           std::string account_id, std::string master_id) {
  co_await expand_gmail_event_instances(pool, master_id);
  // Reminders of the old shape go whatever happens; a failure leaves them for the next expansion to outdate.
  auto alerts_gone = co_await storage::delete_calendar_alerts_for_event(pool, master_id, false);
  (void)alerts_gone;
  // Announced before the push is started, so the local change shows without waiting for Google.
  emit_calendar_changed(app, account_id);
  spawn_gmail_push(pool, app, account_id);
}

asio::awaitable<Checked<void>> finish_caldav_series(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string account_id, CaldavSeries series, std::string text,
                                                    std::string name, std::string resource_id,
                                                    std::string_view expand_warning) {
  // series.master still holds the values from before the save, so the row is read again and the
  // expansion works from the new rule and times.
  auto reread = co_await storage::get_event(pool, series.master.id);
  if (!reread) co_return std::unexpected(keyed_internal(reread.error()));
  if (!*reread)
    co_return std::unexpected(keyed_internal("error.internal.unknown: event not found after save: " + series.master.id));
  const auto range = brimlet::calendar::coverage::expansion_range_for((*reread)->account_id).to_ical();
  auto expanded =
      co_await brimlet::calendar::recurrence::expand_event_instances(pool, **reread, range.first, range.second);
  // The series is already saved by now, so a failed expansion is only logged and the push still
  // goes out.
  if (!expanded)
    logging::warn("brimlet_desktop_lib::commands::calendar::series", fmt::runtime(expand_warning), series.master.id,
                  expanded.error());
  emit_calendar_changed(app, account_id);
  const std::string url = series.master.url.value_or("");
  // With no address there is nothing to send to. Returning drops the ticket held in series, which
  // passes the turn on.
  if (url.empty()) co_return Checked<void>{};
  // Read after the save, so the stamps match the rows as this command left them; a later edit
  // changes updated_at and is then not overwritten by the push's outcome.
  auto snapshot = co_await storage::get_event_rows_updated_at(pool, series.master.calendar_id, series.master.uid);
  // The values are positional and must follow the member order of SeriesPushJob. The ETag is the
  // one from before the save and is only logged. marked_in_flight_at stays empty, so
  // run_series_push writes a new in-flight mark itself, and when_lost stays unset.
  SeriesPushJob job{std::move(series.ticket),
                    pool,
                    app,
                    std::move(name),
                    "update",
                    std::move(resource_id),
                    account_id,
                    series.master.calendar_id,
                    series.master.uid,
                    url,
                    std::move(text),
                    series.master.etag,
                    series.precondition,
                    snapshot ? std::move(*snapshot) : std::vector<storage::RowStamp>{}};
  // The push runs detached, so success here means the change is stored locally, not that the
  // server took it; a refusal is reported later through the sync failure event.
  spawn_series_push(std::move(job));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar

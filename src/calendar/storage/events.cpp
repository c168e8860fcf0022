/*
 * Writes and reads the event rows of the calendar store, together with their attachments and
 * instances. Saves of a row, whether from a pull or from a local edit, meet in
 * upsert_event_row_on_conn, where one SQL statement inserts, updates or turns the payload away;
 * the `dirty` flag of the payload and that of the stored row decide which. Functions ending in
 * _on_conn work on a connection the caller holds and may have a transaction on, while the
 * coroutines take a pool and get their own. A row is identified by calendar, UID and recurrence
 * id, where no recurrence id means the series or single event itself.
 */
#include "calendar/storage/events.h"

#include "calendar/db_failure.h"
#include <fmt/core.h>
#include <sqlite3.h>

#include "caldav/client/urls.h"
#include "caldav/push_gate.h"
#include "caldav/ical/attachment_forms.h"
#include "calendar/models_json.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/gone_refusal.h"
#include "calendar/storage/identity.h"
#include "calendar/storage/left_out_parts.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::storage";

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

// Built once, at the first call, and the same text from then on, which lets the prepared statement
// be cached. Its placeholders come in three runs: the inserted values, the flag of the sequence
// rule, and those of admission_condition.
const std::string& upsert_sql() {
  static const std::string gone = caldav::push_gate::refused_as_gone_terms("events");
  // On conflict id and created_at are not in the SET list, so an existing row keeps both. The ETag
  // moves aside under local edits: a row with ETag A gets etag NULL and last_known_etag A, a
  // second edit finds etag NULL and keeps A, and a clean read clears last_known_etag again. With
  // the sequence flag set, a stored 3 meeting an incoming 1 stays 3; without it the row takes 1.
  static const std::string sql =
      "INSERT INTO events (id, calendar_id, account_id, uid, etag, url, summary, description, location, dtstart, "
      "dtend, all_day, rrule, status, ical_data, duration, event_timezone, exdate, rdate, organizer, organizer_cn, "
      "color, transp, classification, sequence, attendees_json, self_partstat, ni_author_email, ni_author_cn, dirty, "
      "recurrence_id, original_event_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(calendar_id, uid, COALESCE(recurrence_id, '')) DO UPDATE SET "
      "etag = excluded.etag, url = excluded.url, summary = excluded.summary, description = excluded.description, "
      "location = excluded.location, dtstart = excluded.dtstart, dtend = excluded.dtend, all_day = excluded.all_day, "
      "rrule = excluded.rrule, status = excluded.status, ical_data = excluded.ical_data, duration = excluded.duration, "
      "event_timezone = excluded.event_timezone, exdate = excluded.exdate, rdate = excluded.rdate, "
      "organizer = excluded.organizer, organizer_cn = excluded.organizer_cn, color = excluded.color, "
      "transp = excluded.transp, classification = excluded.classification, "
      "sequence = CASE WHEN ? THEN MAX(events.sequence, excluded.sequence) ELSE excluded.sequence END, "
      "attendees_json = excluded.attendees_json, self_partstat = excluded.self_partstat, "
      "ni_author_email = excluded.ni_author_email, ni_author_cn = excluded.ni_author_cn, dirty = excluded.dirty, "
      "recurrence_id = excluded.recurrence_id, original_event_id = excluded.original_event_id, "
      "updated_at = excluded.updated_at, deleted = 0, "
      "last_known_etag = CASE WHEN excluded.dirty = 1 THEN COALESCE(events.etag, events.last_known_etag) ELSE NULL END, "
      // A row refused as gone that takes the server's copy is a clean row: the refusal was told and is over.
      "push_status = CASE WHEN excluded.dirty = 1 OR " + gone + " THEN NULL ELSE events.push_status END, "
      "push_refused_status = CASE WHEN excluded.dirty = 0 AND " + gone + " THEN NULL ELSE "
      "events.push_refused_status END, "
      // A read of the server's copy replaces an out-of-date one; a local edit leaves it out of date.
      "out_of_date = CASE WHEN excluded.dirty = 1 THEN events.out_of_date ELSE 0 END "
      "WHERE " + admission_condition("events");
  return sql;
}

}  // namespace

// A local edit is admitted whatever the row holds. A server copy is admitted over a clean row not
// updated since the read; over an undeleted dirty row when ETag or iCalendar text is the same, or
// when both ETags are known and differ and the edit is older than the cutoff; and over a row
// refused as gone whose last push came before the read. The placeholders are, in order, read time
// twice, cutoff, read time twice. `t` is spliced into the SQL and must be a table name from code.
std::string admission_condition(std::string_view t) {
  return fmt::format(
      "(excluded.dirty = 1 OR ({0}.dirty = 0 AND (? IS NULL OR {0}.updated_at < ?)) "
      "OR ({0}.dirty = 1 AND excluded.dirty = 0 AND {0}.deleted = 0 AND "
      "((excluded.etag IS NOT NULL AND {0}.etag IS NOT NULL AND excluded.etag = {0}.etag) OR "
      "(excluded.ical_data IS NOT NULL AND {0}.ical_data IS NOT NULL AND excluded.ical_data = {0}.ical_data))) "
      "OR ({0}.dirty = 1 AND excluded.dirty = 0 AND {0}.deleted = 0 AND {0}.etag IS NOT NULL AND "
      "excluded.etag IS NOT NULL AND excluded.etag <> {0}.etag AND {0}.updated_at < ?) "
      "OR (excluded.dirty = 0 AND {1} AND (? IS NULL OR COALESCE({0}.last_push_at, '') < ?)))",
      t, caldav::push_gate::refused_as_gone_terms(t));
}

// Returns the id of the row that holds the key even when the payload was turned away, so a false
// flag in the result means "not inserted", not "updated".
StoreResult<SavedEventRow> upsert_event_row_on_conn(db::Connection& conn, const EventValues& e,
                                                    const std::optional<std::string>& recurrence_id,
                                                    const std::optional<std::string>& original_event_id) {
  const auto instant = now();
  const std::string stamp = stamp_text(instant);
  const std::string id = new_row_id();
  const std::string attendees_text = e.attendees_json.value_or("[]");
  const auto attendees = models::attendees_from_json_text(attendees_text).value_or(std::vector<models::EventAttendee>{});
  std::optional<std::string> self_partstat;
  // The user's own answer is worked out only when there are attendees to search. The LEFT JOIN
  // still yields the account's address when the calendar row is missing, and is_shared then reads
  // as not shared.
  if (!attendees.empty()) {
    auto stmt = conn.prepare(db::Cached{
        "SELECT a.email, c.is_shared, c.owner_email FROM accounts a LEFT JOIN calendars c ON c.id = ? WHERE a.id = ?"});
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(e.calendar_id, e.account_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      const auto identity = resolve_calendar_identity(stmt->column_optional_int(1).value_or(0) != 0,
                                                      stmt->column_optional_text(2), stmt->column_text(0));
      self_partstat = compute_self_partstat(attendees, identity.identity_email);
    }
  }
  // A locally edited text is not the one the server's ETag names, so the row is stored without it;
  // the upsert keeps the former ETag in last_known_etag.
  const std::optional<std::string> etag = e.dirty ? std::nullopt : e.etag;
  // A save at 12:00:00 gives a cutoff of 11:55:00: an unpushed edit stamped 11:54:59 can give way
  // to a server copy with another ETag, one stamped 11:55:00 cannot.
  const std::string cutoff = stamp_text(instant - std::chrono::seconds{300});
  auto stmt = conn.prepare(db::Cached{upsert_sql()});
  if (!stmt) return fail(stmt.error());
  // The order follows the statement text exactly: 34 column values, the sequence flag, then the
  // five values of admission_condition. A placeholder added to either text needs its value at the
  // same position here.
  stmt->bind_all(id, e.calendar_id, e.account_id, e.uid, etag, e.url, e.summary, e.description, e.location, e.dtstart,
                 e.dtend, e.all_day, e.rrule, e.status.value_or("confirmed"), e.ical_data, e.duration,
                 e.event_timezone, e.exdate, e.rdate, e.organizer, e.organizer_cn, e.color, e.transp,
                 e.classification, e.sequence, attendees_text, self_partstat, e.ni_author_email, e.ni_author_cn,
                 e.dirty, recurrence_id, original_event_id, stamp, stamp, e.sequence_never_falls, e.read_at, e.read_at,
                 cutoff, e.read_at, e.read_at);
  // The upsert moves the connection's last insert rowid only when it inserted: then the row holding the key is the
  // one just made, and reading its id back (a first sync does it for every event) is not needed.
  sqlite3_set_last_insert_rowid(conn.raw(), 0);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  // Has to be read before any further statement on this connection, since another insert would
  // move the rowid. Zero means the upsert updated a row or turned the payload away.
  const bool inserted = sqlite3_last_insert_rowid(conn.raw()) != 0;
  // Applies only to a server copy that was really written and whose read time is known; a payload
  // turned away has no effect on the rows in other calendars.
  if (!e.dirty && e.read_at && (inserted || *changed > 0)) {
    auto gave_way = give_way_elsewhere_on(conn, "events", e.account_id, e.calendar_id, e.uid, *e.read_at);
    if (!gave_way) return std::unexpected(std::move(gave_way.error()));
  }
  if (inserted) return SavedEventRow{id, true};
  // Only a server copy can end with no row changed, because a dirty payload passes the admission
  // condition by its first term.
  if (*changed == 0 && !e.dirty) {
    // The row kept is a user's edit not yet pushed (dirty) or a copy another pull wrote after this payload was read:
    // only the first is a warning.
    auto kept = db::query_int(conn, db::Cached{"SELECT dirty FROM events WHERE calendar_id = ? AND uid = ? AND "
                                               "COALESCE(recurrence_id, '') = COALESCE(?, '')"},
                              e.calendar_id, e.uid, recurrence_id);
    // A failed lookup is logged as a warning too, as if an edit had been kept; it does not fail
    // the save.
    if (!kept || kept->value_or(0) != 0)
      logging::warn(kTarget,
                    "[Sync] pull payload skip — 로컬 dirty 행 보호(미-push 편집 추정) calendar_id={} uid={} "
                    "recurrence_id={} excluded_etag={}",
                    e.calendar_id, e.uid, shown(recurrence_id), shown(e.etag));
    else
      logging::debug(kTarget, "[Sync] pull payload skip — 이 payload 이후 기록된 사본 유지 calendar_id={} uid={}",
                     e.calendar_id, e.uid);
  }
  // The id made above was not used, as the key already had a row. COALESCE on both sides lets a
  // missing recurrence id match the NULL of the series row, which a plain equals sign would not.
  auto ids = db::query_texts(
      conn, db::Cached{"SELECT id FROM events WHERE calendar_id = ? AND uid = ? AND COALESCE(recurrence_id, '') = COALESCE(?, '')"},
      e.calendar_id, e.uid, recurrence_id);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::unexpected(std::string("query returned no rows"));
  return SavedEventRow{std::move(ids->front()), false};
}

StoreResult<std::string> save_event_with_recurrence_on_conn(db::Connection& conn, const EventValues& e,
                                                            const std::optional<std::string>& recurrence_id,
                                                            const std::optional<std::string>& original_event_id) {
  auto saved = upsert_event_row_on_conn(conn, e, recurrence_id, original_event_id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(saved->id);
}

// The arguments are taken by value because the coroutine can be suspended while it waits for a
// connection, when a caller's temporaries may be gone.
asio::awaitable<StoreResult<std::string>> save_event_with_recurrence(db::pool::PoolHandle pool, EventValues event,
                                                                     std::optional<std::string> recurrence_id,
                                                                     std::optional<std::string> original_event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return save_event_with_recurrence_on_conn(conn->get(), event, recurrence_id, original_event_id);
}

asio::awaitable<StoreResult<std::string>> save_event(db::pool::PoolHandle pool, EventValues event) {
  auto saved = co_await save_event_with_recurrence(std::move(pool), std::move(event), std::nullopt, std::nullopt);
  co_return saved;
}

asio::awaitable<StoreResult<std::optional<std::string>>> event_edit_version(db::pool::PoolHandle pool,
                                                                           std::string row_id) {
  auto version = co_await db::row_version(std::move(pool), kEventEditVersion, std::move(row_id));
  co_return version;
}

// `version` is the text event_edit_version gave when the edit began; the write below is meant for
// a row still at that version. The lambda may hold `event` by reference because the parameter
// lives in this coroutine's frame until the awaited save is done.
asio::awaitable<StoreResult<EditSave>> save_edit_of_event(db::pool::PoolHandle pool, std::string row_id,
                                                          std::string version, EventValues event) {
  // The version holds the row's calendar and UID: a row moved elsewhere is no longer the one the edit was made on.
  auto saved = co_await db::save_edit_at_version(
      std::move(pool), kEventEditVersion, std::move(row_id), std::move(version),
      [&event](db::Connection& conn) -> std::expected<void, std::string> {
        // The row is found by the calendar and UID inside `event`, not by row_id, and without a
        // recurrence id, so this path saves a series or single event and not an exception.
        auto row = upsert_event_row_on_conn(conn, event, std::nullopt, std::nullopt);
        if (!row) return std::unexpected(std::move(row.error()));
        return {};
      });
  co_return saved;
}

asio::awaitable<StoreResult<void>> set_event_end_timezone_on_pull(db::pool::PoolHandle pool, std::string event_id,
                                                                  std::optional<std::string> timezone) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return set_event_end_timezone_on_pull_on_conn(conn->get(), event_id, timezone);
}

// A row with an unpushed edit keeps its end time zone. Updating no row counts as success, and a
// zone of none clears the column.
StoreResult<void> set_event_end_timezone_on_pull_on_conn(db::Connection& conn, const std::string& event_id,
                                                         const std::optional<std::string>& timezone) {
  auto done = db::execute(conn, "UPDATE events SET event_end_timezone = ? WHERE id = ? AND dirty = 0", timezone,
                          event_id);
  if (!done) return fail(done.error());
  return {};
}

std::string attendees_to_json(const std::vector<caldav::ical::ParsedAttendee>& parsed) {
  std::vector<models::EventAttendee> attendees;
  attendees.reserve(parsed.size());
  for (const auto& p : parsed) {
    models::EventAttendee a;
    a.email = p.email;
    a.cn = p.cn;
    a.role = p.role;
    a.partstat = p.partstat;
    a.cutype = p.cutype;
    a.rsvp = p.rsvp;
    attendees.push_back(std::move(a));
  }
  // The conversion is all or nothing: one attendee with a name that is not UTF-8 leaves the whole
  // list empty, and the event can still be saved.
  try {
    return models::attendees_to_json_array(attendees).dump();
  } catch (const std::exception&) {
    return "[]";  // text that is not UTF-8 cannot be written as JSON
  }
}

// Both addresses go through the same normalization before they are compared. The first match
// decides, so a second entry for the same address is not looked at.
std::optional<std::string> compute_self_partstat(const std::vector<models::EventAttendee>& attendees,
                                                 std::string_view identity) {
  const std::string wanted = normalize_identity_email(identity);
  for (const auto& a : attendees)
    if (normalize_identity_email(a.email) == wanted) return a.partstat;
  return std::nullopt;
}

std::optional<std::string> attachment_url(const std::optional<std::string>& url, const std::optional<std::string>& base) {
  if (!url || !base || caldav::client::is_absolute_http(*url)) return url;
  // Inline bytes are no address on the server.
  if (caldav::ical::inline_attachment_of(*url)) return url;
  std::string trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (url->starts_with("/")) return trimmed + *url;
  // A relative path replaces the last segment of the base's path; a base without a path has the root as its path.
  const auto scheme = base->find("://");
  // The search for the path starts behind "://", or the slashes of the scheme would be taken for
  // its beginning.
  const std::size_t authority_start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto path_start = base->find('/', authority_start);
  if (path_start == std::string::npos) return *base + "/" + *url;
  // With a base path of /cal/work/a.ics, the relative path files/b.pdf becomes
  // /cal/work/files/b.pdf.
  return base->substr(0, base->rfind('/') + 1) + *url;
}

// Delete and inserts share one transaction, so a reader does not find the event with its old
// attachments gone and the new ones not yet there. An early return leaves before the commit.
asio::awaitable<StoreResult<void>> replace_event_attachments(db::pool::PoolHandle pool, std::string event_id,
                                                             std::vector<caldav::ical::ParsedAttachment> attachments,
                                                             std::optional<std::string> base) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  auto replaced = replace_event_attachments_on_conn(tx->conn(), event_id, attachments, base);
  if (!replaced) co_return replaced;
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return StoreResult<void>{};
}

// An empty list simply clears the event's attachments. Rows are made anew with fresh ids, so an
// attachment's row id does not last through a replacement. Needs the caller's transaction to be
// atomic.
StoreResult<void> replace_event_attachments_on_conn(db::Connection& conn, const std::string& event_id,
                                                    const std::vector<caldav::ical::ParsedAttachment>& attachments,
                                                    const std::optional<std::string>& base) {
  auto cleared = db::execute(conn, "DELETE FROM event_attachments WHERE event_id = ?", event_id);
  if (!cleared) return fail(cleared.error());
  const std::string stamp = now_text();
  for (const auto& a : attachments) {
    auto stmt = conn.prepare(
        "INSERT INTO event_attachments (id, event_id, managed_id, filename, size, fmttype, url, etag, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?)");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(new_row_id(), event_id, a.managed_id, a.filename);
    // Placeholders 1 to 4 are bound above and the rest by number. An unknown size is stored as
    // NULL, which keeps it apart from a size of 0.
    if (a.size)
      stmt->bind(5, *a.size);
    else
      stmt->bind(5, db::Null{});
    stmt->bind(6, a.fmttype).bind(7, attachment_url(a.url, base)).bind(8, stamp);
    auto done = stmt->run();
    if (!done) return fail(done.error());
  }
  return {};
}

// An unknown id is an empty optional, not an error. Rows marked deleted are returned as well, so a
// caller that cares has to look at the flag.
asio::awaitable<StoreResult<std::optional<models::Event>>> get_event(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare("SELECT * FROM events WHERE id = ?");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<models::Event>();
  auto event = event_from_row(*stmt);
  if (!event) co_return std::unexpected(event.error());
  co_return std::optional<models::Event>(std::move(*event));
}

namespace {

// `columns` becomes part of the SQL and must come from code. Unlike the alert reads, one row that
// cannot be mapped fails the whole call. The query has no ORDER BY, so callers must not count on
// an order.
asio::awaitable<StoreResult<std::vector<models::Event>>> read_exception_events(db::pool::PoolHandle pool,
                                                                               std::string columns,
                                                                               std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{"SELECT " + columns +
                                             " FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT "
                                             "NULL AND deleted = 0"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id, uid);
  std::vector<models::Event> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    auto event = event_from_row(*stmt);
    if (!event) co_return std::unexpected(event.error());
    out.push_back(std::move(*event));
  }
  co_return out;
}

}  // namespace

asio::awaitable<StoreResult<std::vector<models::Event>>> get_exception_events(db::pool::PoolHandle pool,
                                                                              std::string calendar_id, std::string uid) {
  auto read = co_await read_exception_events(std::move(pool), "*", std::move(calendar_id), std::move(uid));
  co_return read;
}

asio::awaitable<StoreResult<std::vector<models::Event>>> get_exception_events_light(db::pool::PoolHandle pool,
                                                                                    std::string calendar_id,
                                                                                    std::string uid) {
  auto read = co_await read_exception_events(std::move(pool), std::string(kEventLightColumns), std::move(calendar_id),
                                             std::move(uid));
  co_return read;
}

StoreResult<void> delete_instances_for_event_on_conn(db::Connection& conn, const std::string& event_id) {
  auto done = db::execute(conn, db::Cached{"DELETE FROM instances WHERE event_id = ?"}, event_id);
  if (!done) return fail(done.error());
  return {};
}

// Removes this one row whatever its dirty and deleted flags say, and succeeds when the id is
// unknown. Exceptions of a series are not touched here.
asio::awaitable<StoreResult<void>> hard_delete_event(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), "DELETE FROM events WHERE id = ?", id);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> hard_delete_deleted_event(db::pool::PoolHandle pool, std::string id) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  // Comes before the delete because it is given only the id and the row must still be there to be
  // looked up.
  auto reread = reread_copies_holding_row_on(tx->conn(), "events", id);
  if (!reread) co_return reread;
  // For a series row marked deleted with two exceptions under the same calendar and UID, three
  // rows go. For the id of an exception, or of a series row not marked deleted, the EXISTS part
  // finds nothing and just that row goes.
  auto done = db::execute(tx->conn(),
                          "DELETE FROM events WHERE id = ?1 OR (recurrence_id IS NOT NULL AND EXISTS (SELECT 1 FROM "
                          "events m WHERE m.id = ?1 AND m.deleted = 1 AND m.recurrence_id IS NULL AND "
                          "m.calendar_id = events.calendar_id AND m.uid = events.uid))",
                          id);
  if (!done) co_return fail(done.error());
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return StoreResult<void>{};
}

}  // namespace brimlet::calendar::storage

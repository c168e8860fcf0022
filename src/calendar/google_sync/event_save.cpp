// One pulled event into the events table: an exception keyed the way its stored master writes its start, older
// rows of the same instance merged first; then the conference, the reminders and the end zone, none of which
// touch a row with an unsent edit.
#include <nlohmann/json.hpp>

#include "calendar/google_sync/event_pull.h"
#include "calendar/storage/events.h"
#include "calendar/storage/gmail_exceptions.h"
#include "calendar/storage/side_columns.h"

namespace brimlet::calendar::google_sync {
namespace {

storage::EventValues event_values(const std::string& calendar_id, const std::string& account_id,
                                  const gmail::calendar::map::MappedEvent& m) {
  storage::EventValues v;
  v.calendar_id = calendar_id;
  v.account_id = account_id;
  v.uid = m.uid;
  v.dtstart = m.dtstart;
  v.etag = m.etag;
  // The column holds Google's event id, the same value by which older rows of an instance are
  // found and merged before the save.
  v.url = m.google_id;
  v.summary = m.summary;
  v.description = m.description;
  v.location = m.location;
  v.dtend = m.dtend;
  v.rrule = m.rrule;
  v.status = m.status;
  v.event_timezone = m.event_timezone;
  v.exdate = m.exdate;
  v.rdate = m.rdate;
  v.organizer = m.organizer;
  v.organizer_cn = m.organizer_cn;
  v.color = m.color;
  v.transp = m.transp;
  v.classification = m.classification;
  v.attendees_json = m.attendees_json;
  v.all_day = m.all_day;
  // The values come from the server and so carry no unsent edit. The clean-ups after a pull and
  // the side column updates below act on rows with dirty = 0.
  v.dirty = false;
  v.sequence_never_falls = true;
  return v;
}

// No list gives NULL, while an empty list gives "[]", so the two stay distinguishable in the
// column. One override of 600 seconds with method popup gives [{"seconds":600,"method":"popup"}].
std::optional<std::string> reminders_text(const std::optional<std::vector<gmail::calendar::map::ReminderOverride>>& r) {
  if (!r) return std::nullopt;
  std::string out = "[";
  for (const auto& o : *r) {
    // The text is just the opening bracket before the first entry, so a length above 1 means a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"seconds\":" + std::to_string(o.seconds) + ",\"method\":" + nlohmann::json(o.method).dump() + "}";
  }
  return out + "]";
}

}  // namespace

// The caller owns the transaction and commits it. For an exception the master should be stored
// already, as its row decides how the recurrence id is written; the pull therefore saves
// exceptions after its masters.
GResult<void> save_event_row_on_conn(db::Connection& conn, const std::string& calendar_id,
                                     const std::string& account_id, const gmail::calendar::map::MappedEvent& event) {
  auto local = [](const db::DbError& e) { return std::unexpected(gmail::GmailError::local(e.text())); };
  std::optional<std::string> rid;
  if (event.is_exception) {
    // Google's own form is the fallback. It stays when no master is stored, when the master is an
    // all-day event, and when the conversion gives no result.
    rid = event.recurrence_id;
    if (event.recurrence_id) {
      auto stmt = conn.prepare(db::Cached{"SELECT event_timezone, dtstart, all_day FROM events WHERE calendar_id = ? "
                                          "AND uid = ? AND recurrence_id IS NULL LIMIT 1"});
      if (!stmt) return local(stmt.error());
      stmt->bind_all(calendar_id, event.uid);
      auto row = stmt->step();
      if (!row) return local(row.error());
      if (*row && stmt->column_int(2) == 0) {
        const std::optional<std::string> zone = stmt->column_optional_text(0);
        // A stored start such as 2024-03-01T09:00:00Z marks a master kept in UTC, which the
        // conversion needs to know besides the zone.
        const bool utc_master = stmt->column_text(1).ends_with("Z");
        auto framed = gmail::calendar::map::rid_in_series_frame(*event.recurrence_id, event.recurrence_id_timezone,
                                                                zone, utc_master);
        if (framed) rid = std::move(framed);
      }
    }
    if (rid) {
      // Must come before the upsert: a row of this instance stored earlier under another form of
      // the recurrence id would otherwise remain beside the new one as a duplicate.
      auto absorbed = storage::absorb_gmail_exception_by_url_on_conn(conn, calendar_id, event.uid, event.google_id, *rid);
      if (!absorbed) return std::unexpected(gmail::GmailError::local(absorbed.error()));
    }
  }
  auto saved = storage::upsert_event_row_on_conn(conn, event_values(calendar_id, account_id, event), rid, std::nullopt);
  if (!saved) return std::unexpected(gmail::GmailError::local(saved.error()));
  const std::string& row_id = saved->id;
  // An absent list becomes NULL, and the update below then clears reminders stored by an earlier
  // pull.
  auto alarms = reminders_text(event.reminders);
  // A row just made holds none of these yet and has no Meet choice waiting, so nothing to write leaves it as the
  // update would: most events of a first sync carry no conference, default reminders and one zone.
  if (saved->inserted && !event.conference_json && !alarms && !event.event_end_timezone) return {};
  // The same guarded writes as the pooled save, as one statement: none of them touches a row with an unsent edit,
  // and the conference only while no local Meet choice waits (its action is read before this update).
  auto side = db::execute(
      conn,
      db::Cached{"UPDATE events SET conference_json = CASE WHEN conference_action IS NULL OR conference_action = 'poll' "
                 "THEN ?1 ELSE conference_json END, conference_action = CASE WHEN conference_action = 'poll' AND "
                 "COALESCE(json_extract(?1, '$.createRequest.status.statusCode'), 'success') != 'pending' THEN NULL "
                 "ELSE conference_action END, alarms_json = ?2, event_end_timezone = ?3 WHERE id = ?4 AND dirty = 0"},
      event.conference_json, alarms, event.event_end_timezone, row_id);
  // No row changed is not an error; that is the outcome for a row with an unsent edit. For a
  // waiting 'poll', a status of 'pending' replaces the conference and keeps the action, while
  // 'success', or no status at all, replaces it and clears the action.
  if (!side) return local(side.error());
  return {};
}

// Takes the same steps through the pool, as separate store calls with no transaction around them.
// A failure part way leaves the earlier steps in place, for example a saved event whose reminders
// are not yet written.
asio::awaitable<GResult<void>> save_event_row(db::pool::PoolHandle pool, std::string calendar_id,
                                              std::string account_id, gmail::calendar::map::MappedEvent event) {
  storage::EventValues values = event_values(calendar_id, account_id, event);
  storage::StoreResult<std::string> saved;
  if (event.is_exception) {
    std::optional<std::string> rid = event.recurrence_id;
    if (event.recurrence_id) {
      auto frame_read = co_await storage::gmail_series_frame(pool, calendar_id, event.uid);
      auto frame = from_store(std::move(frame_read));
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      // Without a stored series, or with an all-day one, the recurrence id is used as Google sent
      // it.
      if (*frame && !(*frame)->all_day) {
        const bool utc_master = (*frame)->dtstart.ends_with("Z");
        auto framed = gmail::calendar::map::rid_in_series_frame(*event.recurrence_id, event.recurrence_id_timezone,
                                                                (*frame)->event_timezone, utc_master);
        if (framed) rid = std::move(framed);
      }
    }
    // An exception that carries no recurrence id has no key to merge under, so it goes to the save
    // with an empty one.
    if (rid) {
      auto absorb_done = co_await storage::absorb_gmail_exception_by_url(pool, calendar_id, event.uid,
                                                                        event.google_id, *rid);
      auto absorbed = from_store(std::move(absorb_done));
      if (!absorbed) co_return std::unexpected(std::move(absorbed.error()));
    }
    saved = co_await storage::save_event_with_recurrence(pool, std::move(values), rid, std::nullopt);
  } else {
    saved = co_await storage::save_event(pool, std::move(values));
  }
  if (!saved) co_return std::unexpected(gmail::GmailError::local(saved.error()));
  // Names the row that the three writes below change; it is known only after the save, so they
  // cannot be moved ahead of it.
  const std::string row_id = *saved;

  auto conference_done = co_await storage::conference_on_pull(pool, row_id, event.conference_json);
  auto conference = from_store(std::move(conference_done));
  if (!conference) co_return std::unexpected(std::move(conference.error()));

  const std::optional<std::string> alarms = reminders_text(event.reminders);
  auto write_alarms = [&](db::Connection& c) {
    return db::execute(c, "UPDATE events SET alarms_json = ? WHERE id = ? AND dirty = 0", alarms, row_id);
  };
  auto alarmed = co_await on_connection(pool, write_alarms);
  if (!alarmed) co_return std::unexpected(std::move(alarmed.error()));

  auto end_zone_done = co_await storage::set_event_end_timezone_on_pull(pool, row_id, event.event_end_timezone);
  auto end_zone = from_store(std::move(end_zone_done));
  if (!end_zone) co_return std::unexpected(std::move(end_zone.error()));
  co_return GResult<void>{};
}

}  // namespace brimlet::calendar::google_sync

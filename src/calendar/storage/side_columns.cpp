/*
 * Runs short SQL statements on the calendars and events tables for state kept beside an item's
 * main fields: sync tokens, alarms, time zones, conference requests and server ids.
 * Single-statement writes go through run_side_update, and run_side_write drops its row count, so a
 * write that matches no row still succeeds. A conference request is tracked in conference_action:
 * set_event_meet puts 'enable' or 'disable', acknowledge_conference turns an answered one into
 * 'poll' or NULL, and conference_on_pull ends the poll. acknowledge_conference and
 * remap_inserted_event compare updated_at with the pushed time, to tell whether the row was edited
 * since.
 */
#include "calendar/storage/side_columns.h"

#include <nlohmann/json.hpp>

#include "calendar/db_failure.h"
#include "calendar/models_json.h"
#include "calendar/storage/clock.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {
namespace {

constexpr std::string_view kSideTarget = "brimlet_desktop_lib::calendar::storage";

// The arguments are taken by value so that they live in the coroutine's frame while it waits for a
// connection. The result is the statement's row count, which remap_inserted_event uses to see
// whether any sibling moved.
template <typename... Args>
asio::awaitable<StoreResult<std::int64_t>> run_side_update(db::pool::PoolHandle pool, std::string sql, Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return fail(done.error());
  co_return *done;
}

// For callers to whom a missing row is no error; one that must know whether a row was hit needs
// run_side_update.
template <typename... Args>
asio::awaitable<StoreResult<void>> run_side_write(db::pool::PoolHandle pool, std::string sql, Args... args) {
  auto done = co_await run_side_update(std::move(pool), std::move(sql), std::move(args)...);
  if (!done) co_return std::unexpected(done.error());
  co_return StoreResult<void>{};
}

}  // namespace

// True only for {"createRequest":{"status":{"statusCode":"pending"}}}, whatever other members
// stand beside these. No answer, broken JSON or a level of another type counts as not pending,
// which makes acknowledge_conference close the request instead of polling.
bool conference_answer_pending(const std::optional<std::string>& answer) {
  if (!answer) return false;
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // which the object check below refuses.
  const auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto request = parsed.find("createRequest");
  if (request == parsed.end() || !request->is_object()) return false;
  const auto status = request->find("status");
  if (status == request->end() || !status->is_object()) return false;
  const auto code = status->find("statusCode");
  return code != status->end() && code->is_string() && code->get_ref<const std::string&>() == "pending";
}

asio::awaitable<StoreResult<void>> set_calendar_google_meta(db::pool::PoolHandle pool, std::string calendar_id,
                                                            std::string access_level, bool is_default) {
  auto done = co_await run_side_write(pool, "UPDATE calendars SET access_level = ?, is_default = ?, updated_at = ? WHERE id = ?",
                                      access_level, is_default, now_text(), calendar_id);
  co_return done;
}

asio::awaitable<StoreResult<void>> update_calendar_sync_token(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::optional<std::string> token) {
  auto done = co_await run_side_write(pool, "UPDATE calendars SET sync_token = ?, updated_at = ? WHERE id = ?", token,
                                      now_text(), calendar_id);
  co_return done;
}

// Compares only the account's calendars of the given type, so a listing of one type cannot remove
// those of another. With server_urls {A} and rows at A, at B and without a URL, A stays and the
// other two go to the delete. The result lists the URLs of the deleted rows, as empty text for a
// row that had none. A failed delete ends the pass with its error, while calendars deleted before
// it stay deleted.
asio::awaitable<StoreResult<std::vector<std::string>>> delete_calendars_absent_from_server(
    db::pool::PoolHandle pool, std::string account_id, std::string calendar_type, std::set<std::string> server_urls) {
  std::vector<std::string> deleted;
  // A listing that came back empty is more likely a failed read than an account without calendars.
  if (server_urls.empty()) co_return deleted;
  struct Row {
    std::optional<std::string> id, url;
  };
  // All rows are read before the first delete, and the inner block hands the connection back, so
  // the pass does not hold one while each delete works through the pool.
  std::vector<Row> rows;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto stmt = conn->get().prepare("SELECT id, url FROM calendars WHERE account_id = ? AND calendar_type = ?");
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(account_id, calendar_type);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_optional_text(0), stmt->column_optional_text(1)});
    }
  }
  for (const auto& row : rows) {
    if (row.url && server_urls.contains(*row.url)) continue;
    // A row without an id cannot be addressed by the delete; it is left for a repair rather than failing the pass.
    if (!row.id) continue;
    // A value inside the result is the number of unsent local changes that kept the calendar; no
    // value means that it was deleted.
    auto kept = co_await delete_calendar_unless_unpushed(pool, *row.id);
    if (!kept) co_return std::unexpected(kept.error());
    if (*kept) {
      logging::warn(kSideTarget,
                    "[Sync] 서버 부재 캘린더 삭제 보류 — 미전송 로컬 변경 {} 건 보호: id={} url={} type={}. 재-push 로 "
                    "dirty 가 풀리면 다음 sync 가 삭제한다",
                    **kept, *row.id, row.url.value_or(""), calendar_type);
      continue;
    }
    deleted.push_back(row.url.value_or(""));
  }
  co_return deleted;
}

// Removes the master and the exceptions alike, since they share the UID, and does not look at
// dirty: an unsent edit in these rows goes too.
asio::awaitable<StoreResult<void>> delete_events_by_uid(db::pool::PoolHandle pool, std::string calendar_id,
                                                        std::string uid) {
  auto done = co_await run_side_write(pool, "DELETE FROM events WHERE calendar_id = ? AND uid = ?", calendar_id, uid);
  co_return done;
}

// The row without a recurrence_id is the series' master; when only exceptions are stored the
// result is none, not an error.
asio::awaitable<StoreResult<std::optional<SeriesFrame>>> gmail_series_frame(db::pool::PoolHandle pool,
                                                                            std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(
      "SELECT event_timezone, dtstart, all_day FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NULL "
      "LIMIT 1");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id, uid);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<SeriesFrame>();
  co_return SeriesFrame{stmt->column_optional_text(0), stmt->column_text(1), stmt->column_int(2) != 0};
}

// None stands both for a missing event and for a row whose alarms_json is NULL; a caller cannot
// tell them apart here.
asio::awaitable<StoreResult<std::optional<std::string>>> get_event_alarms_json(db::pool::PoolHandle pool,
                                                                               std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare("SELECT alarms_json FROM events WHERE id = ?");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(event_id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

// Leaves dirty, etag and updated_at alone, so the change does not mark the event for a push, and
// an answer still under way finds the updated_at it expects.
asio::awaitable<StoreResult<void>> set_event_alarms_json(db::pool::PoolHandle pool, std::string event_id,
                                                         std::optional<std::string> alarms_json) {
  auto done = co_await run_side_write(pool, "UPDATE events SET alarms_json = ? WHERE id = ?", alarms_json, event_id);
  co_return done;
}

asio::awaitable<StoreResult<void>> set_event_end_timezone(db::pool::PoolHandle pool, std::string event_id,
                                                          std::optional<std::string> timezone) {
  auto done =
      co_await run_side_write(pool, "UPDATE events SET event_end_timezone = ? WHERE id = ?", timezone, event_id);
  co_return done;
}

// SQLite computes every right-hand side from the row as it was, so the inner CASE sees the old
// action. Enabling over 'enable' with id r1 keeps r1, so a repeated push names the same request;
// enabling over 'poll', 'disable' or NULL takes the new id; disabling clears it. The new
// updated_at also keeps the answer to an earlier push from landing on this choice.
asio::awaitable<StoreResult<void>> set_event_meet(db::pool::PoolHandle pool, std::string event_id, bool enable) {
  const std::string request_id = new_row_id();
  auto done = co_await run_side_write(
      pool,
      "UPDATE events SET conference_action = ?, conference_request_id = CASE WHEN ? = 1 THEN CASE WHEN "
      "conference_action = 'enable' THEN COALESCE(conference_request_id, ?) ELSE ? END ELSE NULL END, dirty = 1, "
      "etag = NULL, updated_at = ? WHERE id = ?",
      std::string(enable ? "enable" : "disable"), enable, request_id, request_id, now_text(), event_id);
  co_return done;
}

// An outer none means that the event has no row; a row without conference data gives a state whose
// three fields are none.
asio::awaitable<StoreResult<std::optional<ConferenceState>>> event_conference_state(db::pool::PoolHandle pool,
                                                                                    std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(
      "SELECT conference_json, conference_action, conference_request_id FROM events WHERE id = ?");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(event_id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<ConferenceState>();
  co_return ConferenceState{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2)};
}

// The answer lands only if time, action and request id are still those that were pushed; otherwise
// no row changes and the call still succeeds, leaving the newer choice for its own push. IS is
// used because = would not match NULL with NULL. For a push of 'enable' with r1, a pending answer
// leaves 'poll' with r1, and any other leaves both NULL.
asio::awaitable<StoreResult<void>> acknowledge_conference(db::pool::PoolHandle pool, models::Event pushed,
                                                          std::optional<std::string> answer,
                                                          std::optional<std::string> expected_action,
                                                          std::optional<std::string> expected_request_id) {
  const bool pending = conference_answer_pending(answer);
  const std::optional<std::string> action = pending ? std::optional<std::string>("poll") : std::nullopt;
  auto done = co_await run_side_write(
      pool,
      "UPDATE events SET conference_json = ?, conference_action = ?, conference_request_id = CASE WHEN ? THEN "
      "conference_request_id ELSE NULL END WHERE id = ? AND updated_at = ? AND conference_action IS ? AND "
      "conference_request_id IS ?",
      answer, action, pending, pushed.id, pushed.updated_at, expected_action, expected_request_id);
  co_return done;
}

// Rows with an unsent edit, or with 'enable' or 'disable' still to be answered, are skipped, so a
// pull cannot undo the user's choice. A polling row stays on 'poll' only while the pulled status
// is 'pending'. Any other status ends the poll, and so does data with no status or no data at all,
// which COALESCE reads as 'success'.
asio::awaitable<StoreResult<void>> conference_on_pull(db::pool::PoolHandle pool, std::string event_id,
                                                      std::optional<std::string> pulled) {
  auto done = co_await run_side_write(
      pool,
      "UPDATE events SET conference_json = ?, conference_action = CASE WHEN conference_action = 'poll' AND "
      "COALESCE(json_extract(?, '$.createRequest.status.statusCode'), 'success') != 'pending' THEN NULL ELSE "
      "conference_action END WHERE id = ? AND dirty = 0 AND (conference_action IS NULL OR conference_action = 'poll')",
      pulled, pulled, event_id);
  co_return done;
}

// Gives an event the id the server chose for it, as both uid and url, and carries the uid over to
// its exceptions. With old uid a1 and server id g7, the exceptions still under a1 in that calendar
// become g7 as well; without that they would no longer belong to the series.
asio::awaitable<StoreResult<void>> remap_inserted_event(db::pool::PoolHandle pool, std::string event_id,
                                                        std::string server_id, std::optional<std::string> etag,
                                                        std::string pushed_updated_at,
                                                        std::optional<std::string> organizer,
                                                        std::optional<std::string> organizer_cn) {
  // Read before the update below, which overwrites the old uid the siblings are found by.
  std::optional<std::pair<std::string, std::string>> series;  // calendar id, old uid
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto stmt = conn->get().prepare("SELECT calendar_id, uid FROM events WHERE id = ?");
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(event_id);
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (*row) series.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  // The etag is taken only if the row still has the pushed time; after a newer edit the row keeps
  // its own. Both organizer columns test the organizer as it was, so name and address are filled
  // in together or not at all. Since updated_at moves here, an event copy read earlier no longer
  // matches in acknowledge_conference.
  auto moved = co_await run_side_write(
      pool,
      "UPDATE events SET uid = ?, url = ?, etag = CASE WHEN updated_at = ? THEN ? ELSE etag END, organizer_cn = CASE "
      "WHEN COALESCE(organizer, '') = '' THEN ? ELSE organizer_cn END, organizer = CASE WHEN COALESCE(organizer, '') "
      "= '' THEN ? ELSE organizer END, updated_at = ? WHERE id = ?",
      server_id, server_id, pushed_updated_at, etag, organizer_cn, organizer, now_text(), event_id);
  if (!moved) co_return moved;
  if (!series) co_return StoreResult<void>{};
  auto siblings = co_await run_side_update(pool, "UPDATE events SET uid = ? WHERE calendar_id = ? AND uid = ? AND id != ?",
                                           server_id, series->first, series->second, event_id);
  if (!siblings) co_return std::unexpected(siblings.error());
  if (*siblings > 0)
    logging::debug(kSideTarget, "[GCal] remap: master({})의 형제 exception {}건 uid 동반 전파", server_id, *siblings);
  co_return StoreResult<void>{};
}

// One unwritable text gives up the whole list, not just that attendee.
std::string attendees_to_json_from_event_attendees(const std::vector<models::EventAttendee>& attendees) {
  try {
    return models::attendees_to_json_array(attendees).dump();
  } catch (const std::exception&) {
    return "[]";  // text that is not UTF-8 cannot be written as JSON
  }
}

}  // namespace brimlet::calendar::storage

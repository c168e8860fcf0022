#include "calendar/storage/push_state.h"

#include "calendar/db_failure.h"
#include "caldav/errors.h"
#include <algorithm>
#include <set>

#include "calendar/storage/clock.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::storage";
namespace gate = caldav::push_gate;

// Counts for the debug line that closes a scan; of these, only quarantined is also returned. A
// candidate skipped for lack of iCalendar text shows up in none of the other counts.
struct Tally {
  std::size_t candidates = 0, backoff = 0, in_flight = 0, quarantined = 0;
};

// The gate's verdict applied to the scan: true when the entry is pushed now.
bool passes(const std::optional<std::chrono::sys_seconds>& now, const std::optional<std::string>& status,
            std::int64_t attempts, const std::optional<std::string>& last_push_at, gate::PushScanMode mode,
            Tally& tally) {
  // InFlight holds the entry in every mode, since a second PUT could overlap the first. Backoff
  // holds it in a Scheduled scan alone: in any other mode the entry goes out at once, however
  // recent its last failure.
  switch (gate::push_retry_gate(now, status, attempts, last_push_at)) {
    case gate::RetryVerdict::InFlight:
      ++tally.in_flight;
      return false;
    case gate::RetryVerdict::Backoff:
      if (mode == gate::PushScanMode::Scheduled) {
        ++tally.backoff;
        return false;
      }
      return true;
    case gate::RetryVerdict::Go:
      return true;
  }
  return true;
}

// Text that does not parse gives no instant; the scan goes on and the gate is asked without a
// current time. Fractions are cut, so 10:00:05.9 becomes 10:00:05.
std::optional<std::chrono::sys_seconds> scan_instant(const std::string& text) {
  auto parsed = config::rfc3339::parse(text);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*parsed);
}

// Masters first within a series, so that the master's push state speaks for it. The precondition is the newest
// server version the representative knows: its own ETag when the server acknowledged it (a row of the series edited
// during that push is what is left to send), else the one its edit was made on.
// Items of a folder the server no longer has are held back there, not sent.
#define BRIMLET_ON_SERVER(column) "AND " column " NOT IN (SELECT id FROM calendars WHERE access_level = 'removed') "

// Row e is a dirty row and supplies the push state; rep supplies the URL and text and is picked
// from all undeleted rows of the series, clean ones included. With a clean master and an edited
// override, the state comes from the override and the text from the master, if that has both text
// and URL. The LEFT JOIN keeps a series without a rep in the result, so it is still counted.
// Columns are read by position, 0 to 8.
constexpr const char* kEventScan =
    "SELECT e.calendar_id, e.uid, rep.url AS rep_url, rep.ical_data AS rep_ical, "
    "COALESCE(rep.etag, rep.last_known_etag) AS rep_last_known_etag, e.push_status AS push_status, e.push_attempts AS push_attempts, "
    "e.last_push_at AS last_push_at, "
    "(SELECT group_concat(g.id || '|' || g.updated_at, char(10)) FROM events g "
    "WHERE g.calendar_id = e.calendar_id AND g.uid = e.uid AND g.deleted = 0) AS generation "
    "FROM events e LEFT JOIN events rep ON rep.id = (SELECT e2.id FROM events e2 WHERE e2.calendar_id = e.calendar_id "
    "AND e2.uid = e.uid AND e2.deleted = 0 AND e2.url IS NOT NULL AND e2.ical_data IS NOT NULL "
    "ORDER BY (e2.recurrence_id IS NOT NULL), e2.id LIMIT 1) "
    "WHERE e.account_id = ? AND e.dirty = 1 AND e.deleted = 0 AND e.etag IS NULL AND e.url IS NOT NULL "
    "AND (e.push_status IS NULL OR e.push_status NOT IN (?, ?)) " BRIMLET_ON_SERVER("e.calendar_id")
    // A split's new series waits for the write of the series it ended (caldav::split_tails::waits_on_cut).
    "AND NOT EXISTS (SELECT 1 FROM events c WHERE c.id = e.split_cut_id AND c.dirty = 1) "
    "ORDER BY e.calendar_id, e.uid, (e.recurrence_id IS NOT NULL), e.id";

}  // namespace

asio::awaitable<StoreResult<PushScan<PendingPushEvent>>> list_pending_push_events(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  std::string scan_time,
                                                                                  gate::PushScanMode mode) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{kEventScan});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, "failed_conflict", std::string(kRefusedForGood));
  const auto now = scan_instant(scan_time);
  PushScan<PendingPushEvent> out;
  Tally tally;
  std::set<std::pair<std::string, std::string>> seen;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    std::string calendar_id = stmt->column_text(0), uid = stmt->column_text(1);
    // The first row of a series decides for it, and its key is recorded before any check below. If
    // the master is held back, its edited overrides are skipped here and cannot bring the series
    // in on their own state.
    if (!seen.emplace(calendar_id, uid).second) continue;
    ++tally.candidates;
    const auto rep_url = stmt->column_optional_text(2), rep_ical = stmt->column_optional_text(3);
    if (!rep_url || !rep_ical) continue;
    const std::int64_t attempts = stmt->column_optional_int(6).value_or(0);
    // Tested before the gate, so a series past the limit counts as quarantined even while it is
    // also backing off. Other modes skip this test and can still send it.
    if (mode == gate::PushScanMode::Scheduled && attempts > kMaxPushAttempts) {
      logging::warn(kTarget, "[CalDAV] 재-push 격리(최대 시도 초과) calendar_id={} uid={} attempts={}", calendar_id, uid,
                    attempts);
      ++tally.quarantined;
      continue;
    }
    const auto status = stmt->column_optional_text(5);
    if (!passes(now, status, attempts, stmt->column_optional_text(7), mode, tally)) continue;
    PendingPushEvent entry{calendar_id, uid, *rep_url, *rep_ical, stmt->column_optional_text(4), {},
                           status && *status == "failed_transient"};
    // One line per undeleted row: "a|T1", a newline and "b|T2" become the pairs (a, T1) and (b,
    // T2). The split is at the first bar, so an id must not contain one. A row whose updated_at is
    // NULL is left out, as group_concat skips NULL.
    const std::string generation = stmt->column_optional_text(8).value_or("");
    std::size_t start = 0;
    while (start < generation.size()) {
      auto end = generation.find('\n', start);
      if (end == std::string::npos) end = generation.size();
      const std::string line = generation.substr(start, end - start);
      start = end + 1;
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      entry.scan_generation.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    }
    // group_concat promises no order here; sorting lets two snapshots of the same rows be compared
    // element by element.
    std::sort(entry.scan_generation.begin(), entry.scan_generation.end());
    out.entries.push_back(std::move(entry));
  }
  out.quarantined = tally.quarantined;
  if (tally.candidates > 0)
    logging::debug(kTarget, "[CalDAV] 재-push 스캔(push/events) account={} mode={} 후보={} 대상={} (백오프대기={} in-flight={} 격리={})",
                   account_id, gate::name(mode), tally.candidates, out.entries.size(), tally.backoff, tally.in_flight,
                   tally.quarantined);
  co_return out;
}

// The same filter as for events, with no series to fold. The WHERE clause demands a NULL etag, so
// last_known_etag is the sole source of the precondition, whereas an event's representative may
// still carry an ETag of its own.
asio::awaitable<StoreResult<PushScan<PendingPushTodo>>> list_pending_push_todos(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string scan_time,
                                                                                gate::PushScanMode mode) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT id, calendar_id, uid, url, ical_data, last_known_etag, push_status, push_attempts, last_push_at, updated_at "
      "FROM todos WHERE account_id = ? AND dirty = 1 AND deleted = 0 AND etag IS NULL AND url IS NOT NULL AND "
      "(push_status IS NULL OR push_status NOT IN (?, ?)) " BRIMLET_ON_SERVER("calendar_id") "ORDER BY calendar_id, uid, "
      "id"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, "failed_conflict", std::string(kRefusedForGood));
  const auto now = scan_instant(scan_time);
  PushScan<PendingPushTodo> out;
  Tally tally;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    ++tally.candidates;
    const auto ical = stmt->column_optional_text(4);
    if (!ical) continue;
    const std::string id = stmt->column_text(0);
    const std::int64_t attempts = stmt->column_optional_int(7).value_or(0);
    if (mode == gate::PushScanMode::Scheduled && attempts > kMaxPushAttempts) {
      logging::warn(kTarget, "[CalDAV] todo 재-push 격리(최대 시도 초과) id={} attempts={}", id, attempts);
      ++tally.quarantined;
      continue;
    }
    const auto status = stmt->column_optional_text(6);
    if (!passes(now, status, attempts, stmt->column_optional_text(8), mode, tally)) continue;
    out.entries.push_back({id, stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), *ical,
                           stmt->column_optional_text(5), stmt->column_text(9), status && *status == "failed_transient"});
  }
  out.quarantined = tally.quarantined;
  if (tally.candidates > 0)
    logging::debug(kTarget, "[CalDAV] 재-push 스캔(push/todos) account={} mode={} 후보={} 대상={} (백오프대기={} in-flight={} 격리={})",
                   account_id, gate::name(mode), tally.candidates, out.entries.size(), tally.backoff, tally.in_flight,
                   tally.quarantined);
  co_return out;
}

namespace {
// Runs one statement on a connection of its own. The arguments are taken by value so that they
// live in the coroutine's frame while acquire() is suspended; sql is a bare pointer, so pass a
// literal. The number of changed rows is discarded: an id that matches nothing is still a success.
template <typename... Args>
asio::awaitable<StoreResult<void>> update(db::pool::PoolHandle pool, const char* sql, Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}
}  // namespace

// Marks every row of the series, clean ones too, so whichever dirty row the next scan meets first
// carries the mark. The count rises together with the mark, so an attempt that never reports back
// counts as well. updated_at is left alone, which keeps a scan's recorded generation valid.
asio::awaitable<StoreResult<void>> mark_push_attempt_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                            std::string uid) {
  auto done = co_await update(pool,
                              "UPDATE events SET push_status = ?, push_attempts = push_attempts + 1, last_push_at = ? "
                              "WHERE calendar_id = ? AND uid = ?",
                              std::string("pending"), in_flight_mark_now(), calendar_id, uid);
  co_return done;
}

asio::awaitable<StoreResult<void>> mark_push_attempt_todo(db::pool::PoolHandle pool, std::string id) {
  auto done = co_await update(pool,
                              "UPDATE todos SET push_status = ?, push_attempts = push_attempts + 1, last_push_at = ? WHERE id = ?",
                              std::string("pending"), in_flight_mark_now(), id);
  co_return done;
}

// The log line appears even when no folder has this id, since update() does not tell how many rows
// changed.
asio::awaitable<StoreResult<void>> invalidate_calendar_ctag(db::pool::PoolHandle pool, std::string calendar_id) {
  auto done = co_await update(pool, "UPDATE calendars SET ctag = NULL, updated_at = ? WHERE id = ?", now_text(), calendar_id);
  if (done) logging::info(kTarget, "[CalDAV] server-wins 후 ctag 무효화 — 다음 pull 강제 REPORT: calendar_id={}", calendar_id);
  co_return done;
}

}  // namespace brimlet::calendar::storage

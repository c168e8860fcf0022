/*
 * Supports editing single occurrences of a series and splitting a series in two. The storage
 * functions look up masters, exceptions and calendars through pooled connections, and remove
 * exceptions that no longer belong. The attendee function merges a requested guest list with the
 * master's. The recurrence functions tell whether an edit may leave exceptions without their
 * occurrence, and work out how a rule ends once its series is split. Failures travel back as text
 * in std::expected.
 */
#include "calendar/exceptions.h"

#include "ascii/ascii.h"
#include "calendar/db_failure.h"
#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/expander.h"
#include "calendar/storage/identity.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"

namespace brimlet::calendar {
namespace {

// Trims spaces and tabs and lowers ASCII letters. Besides matching addresses, it serves to detect
// a blank partstat and to normalise rule keys.
std::string key_of(std::string_view email) {
  while (!email.empty() && (email.front() == ' ' || email.front() == '\t')) email.remove_prefix(1);
  while (!email.empty() && (email.back() == ' ' || email.back() == '\t')) email.remove_suffix(1);
  return ascii::lower(email);
}

// Keeps rule text on one line inside an error message: a line break becomes a backslash and an n,
// and quotes and backslashes are escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

namespace storage {

// One uid may occur in several calendars of an account. Rows are read until one resolves to the
// account's own identity, so a copy held under another identity is passed over. None means no live
// master qualified.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
    db::pool::PoolHandle pool, std::string account_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(
      "SELECT e.id, a.email, c.is_shared, c.owner_email FROM events e JOIN accounts a ON a.id = e.account_id LEFT JOIN "
      "calendars c ON c.id = e.calendar_id WHERE e.account_id = ? AND e.uid = ? AND e.deleted = 0 AND e.recurrence_id IS NULL");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, uid);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    // The calendar is left-joined, so its columns may be null; a null is_shared counts as not
    // shared.
    const auto identity = resolve_calendar_identity(stmt->column_optional_int(2).value_or(0) != 0,
                                                    stmt->column_optional_text(3), stmt->column_text(1));
    if (identity.identity_email == identity.account_email) co_return std::optional<std::string>(stmt->column_text(0));
  }
  co_return std::optional<std::string>();
}

// The recurrence_id is matched as text, so the caller must pass it spelled exactly as stored. Rows
// marked deleted are not found.
asio::awaitable<std::expected<std::optional<models::Event>, std::string>> find_exception_event(
    db::pool::PoolHandle pool, std::string calendar_id, std::string uid, std::string recurrence_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(
      "SELECT * FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id = ? AND deleted = 0 LIMIT 1");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id, uid, recurrence_id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<models::Event>();
  auto event = event_from_row(*stmt);
  if (!event) co_return std::unexpected(event.error());
  co_return std::optional<models::Event>(std::move(*event));
}

asio::awaitable<std::expected<models::Calendar, std::string>> get_calendar(db::pool::PoolHandle pool,
                                                                         std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare("SELECT * FROM calendars WHERE id = ?");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  // No row: the id names no calendar, said in the key the page takes as not found (the store's words never are).
  if (!*row) co_return std::unexpected(std::string("error.calendar.not_found"));
  co_return calendar_from_row(*stmt);
}

// Deletes the exceptions of a uid in one calendar except those whose recurrence_id is in keep. The
// master has no recurrence_id and is never touched. An empty keep removes every exception of the
// uid, including rows already marked deleted.
std::expected<std::int64_t, std::string> delete_orphan_exceptions(db::Connection& conn, const std::string& calendar_id,
                                                                  const std::string& uid,
                                                                  const std::vector<std::string>& keep) {
  std::string sql = "DELETE FROM events\nWHERE calendar_id = ?1 AND uid = ?2 AND recurrence_id IS NOT NULL";
  if (!keep.empty()) {
    sql += "\nAND recurrence_id NOT IN (";
    // Parameters 1 and 2 are taken, so keep[i] is bound at i + 3: two entries give (?3,?4). The
    // binding loop below must use the same offset.
    for (std::size_t i = 0; i < keep.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 3);
    sql += ")";
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, calendar_id).bind(2, uid);
  for (std::size_t i = 0; i < keep.size(); ++i) stmt->bind(static_cast<int>(i + 3), keep[i]);
  auto done = stmt->run();
  if (!done) return fail(done.error());
  return *done;
}

}  // namespace storage

namespace attendees {

std::vector<models::EventAttendee> resolve_exception_attendees(
    const std::optional<std::vector<models::EventAttendee>>& requested, const std::vector<models::EventAttendee>& master) {
  // No request means the exception inherits the master's guests; a request with an empty list
  // means it has none.
  if (!requested) return master;
  std::vector<models::EventAttendee> out;
  // Works on a copy of each requested guest. The result follows the order of the request, and
  // master guests who were not requested are left out.
  for (auto a : *requested) {
    const models::EventAttendee* known = nullptr;
    for (const auto& m : master)
      if (key_of(m.email) == key_of(a.email)) {
        known = &m;
        break;
      }
    if (known) {
      // The master's answer replaces whatever status the request carried, so editing an occurrence
      // cannot change a known guest's reply.
      a.partstat = known->partstat;
      // The three details are inherited together, and only if the request sets none of them. A
      // request with just a new comment keeps that comment and does not take the master's guest
      // count or provider id.
      if (!a.additional_guests && !a.comment && !a.provider_id) {
        a.additional_guests = known->additional_guests;
        a.comment = known->comment;
        a.provider_id = known->provider_id;
      }
    } else if (!a.partstat || key_of(*a.partstat).empty()) {
      a.partstat = "NEEDS-ACTION";
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace attendees

namespace recurrence {

// All-day rules are compared after their UNTIL is normalised, not as stored; other rules are
// compared as they stand.
std::optional<std::string> rrule_for_orphan_cmp(const models::Event& e) {
  if (!e.rrule) return std::nullopt;
  if (e.all_day) return recur_text::all_day_until::normalize_all_day_rrule_until(*e.rrule, e.event_timezone);
  return e.rrule;
}

// Compares the fields that decide which occurrences exist and when they start, since an exception
// is tied to its occurrence by recurrence_id. The comparison is textual, so merely reordering the
// parts of a rule counts as a change. An edit to the title or the end does not.
bool is_orphan_risk_change(const models::Event& before, const models::Event& after) {
  return before.dtstart != after.dtstart || before.all_day != after.all_day ||
         before.event_timezone != after.event_timezone || rrule_for_orphan_cmp(before) != rrule_for_orphan_cmp(after) ||
         before.rdate != after.rdate || before.exdate != after.exdate;
}

// Returns the rule for the half that begins at split_at, without an RRULE: prefix. UNTIL is
// carried over unchanged, while COUNT is reduced by what the master's rule made before the split.
// For a daily series with COUNT=10 from 1 March, split at its 4 March occurrence, three are used
// up and the result ends in COUNT=7.
std::expected<std::string, std::string> carry_termination(std::string_view rule, const models::Event& master,
                                                          tz::Instant split_at) {
  if (rule.starts_with("RRULE:")) rule.remove_prefix(6);
  std::vector<std::string> carried;
  std::optional<std::string> until;
  std::optional<std::int64_t> count;
  std::size_t start = 0;
  // After the last part, start becomes size + 1, which ends the loop; empty parts, as from a
  // trailing semicolon, are skipped.
  while (start <= rule.size()) {
    auto end = rule.find(';', start);
    if (end == std::string_view::npos) end = rule.size();
    const std::string part(rule.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const auto equals = part.find('=');
    if (equals == std::string::npos) {
      carried.push_back(part);
      continue;
    }
    // The key is trimmed and upper-cased for the comparison only; parts that are carried keep
    // their original spelling.
    const std::string key = ascii::upper(key_of(part.substr(0, equals)));
    const std::string value = part.substr(equals + 1);
    if (key == "UNTIL") {
      until = value;
    } else if (key == "COUNT") {
      std::size_t used = 0;
      try {
        const long long parsed = std::stoll(value, &used, 10);
        // stoll skips leading blanks and stops at the first non-digit, so the whole value must
        // have been consumed: for "10x" used is 2 but the size is 3, and count stays unset.
        const bool clean = used == value.size() && !value.empty() && value.find_first_of(" \t") == std::string::npos;
        if (clean) count = parsed;
      } catch (const std::exception&) {
      }
    } else {
      carried.push_back(part);
    }
  }
  // Joins the carried parts in their original order and puts the termination last.
  auto join = [&](std::optional<std::string> tail) {
    std::string out;
    for (const auto& p : carried) out += (out.empty() ? "" : ";") + p;
    if (tail) out += (out.empty() ? "" : ";") + *tail;
    return out;
  };
  // UNTIL names a fixed point in time, so the split does not alter it; it also takes precedence
  // when a COUNT is present.
  if (until) return join("UNTIL=" + *until);
  if (!count) return join(std::nullopt);
  std::int64_t before = 0;
  // COUNT counts what the rule makes (RFC 5545): an occurrence EXDATE removed before the point still used up one,
  // and an RDATE never did, so the later half neither runs late nor ends early.
  models::Event rule_only = master;
  rule_only.exdate.reset();
  rule_only.rdate.reset();
  // With no series to expand, nothing was used up and COUNT stays as given.
  if (!recur_text::rrule_input::is_empty_series(rule_only)) {
    const std::string text = recur_text::rrule_input::build(rule_only);
    auto set = parse_set(text);
    if (!set)
      return std::unexpected("count_instances_before: rrule parse failed: text=" + quoted(text) + " err=" + set.error());
    // start_wall is a local clock reading taken here as if it were UTC, so the real first instant
    // may lie some hours to either side. Starting two days early keeps it inside the range.
    const auto from = tz::Instant{set->start_wall.time_since_epoch()} - std::chrono::days{2};
    // The range runs on to 9999 instead of stopping at split_at, so the cap applies to the whole
    // series: a master rule that makes 730 or more occurrences is refused however early the split
    // falls.
    const auto occurrences = between(*set, from, tz::Instant{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}}, 730);
    // A set that reaches the cap, exactly or beyond, cannot be told from a longer one.
    if (occurrences.truncated || occurrences.items.size() >= 730)
      return std::unexpected("count_instances_before: 730 상한 초과로 카운트 불확실 — split 거부 (text=" + quoted(text) + ")");
    // An occurrence exactly at split_at is not counted as used, because it belongs to the later
    // half.
    for (const auto& o : occurrences.items)
      if (o.instant < split_at) ++before;
  }
  // The difference is kept from going negative: a count of 5 with 8 occurrences before the split
  // gives 0, not -3.
  return join("COUNT=" + std::to_string(std::max<std::int64_t>(*count - before, 0)));
}

}  // namespace recurrence
}  // namespace brimlet::calendar

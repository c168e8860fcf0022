/*
 * Turns a push's verdict into row updates. The entry points select rows through rows_where and
 * hand them to apply_found, which places each against what the push read (since_of), asks
 * push_machine::next_rows for its new state and writes it with update_sql. Split tails and kept
 * texts are settled after the row loop, on the same connection. Functions ending in _on run in
 * their caller's transaction; apply and apply_to_row open an immediate one and commit it only once
 * the steps before have succeeded.
 */
#include "caldav/verdict_rows.h"

#include <algorithm>
#include <array>

#include "caldav/split_tails.h"
#include "config/rfc3339.h"

namespace brimlet::caldav::verdict_rows {
namespace {

using push_machine::Since;
using unanswered_put::Rows;

struct Found {
  std::string id, updated_at;
  unanswered_put::Key key;
  push_machine::RowPush push;
};

std::string key_columns(Rows rows) { return rows == Rows::event_series ? "calendar_id, uid" : "id, ''"; }

// Both forms take two parameters, so apply_on can bind first and second for any kind. For a to-do
// or contact, second must be empty: a key with anything else there matches no row.
std::string resource_where(Rows rows) {
  return rows == Rows::event_series ? "calendar_id = ? AND uid = ?" : "id = ? AND ? = ''";
}

const char* text_column(Rows rows) { return rows == Rows::contact ? "vcard_data" : "ical_data"; }
const char* collection_column(Rows rows) { return rows == Rows::contact ? "address_book_id" : "calendar_id"; }

// The rows `where` selects, with their push columns, version and resource key.
template <class... Args>
std::expected<std::vector<Found>, std::string> rows_where(db::Connection& conn, Rows rows, const std::string& where,
                                                          const Args&... args) {
  // The column numbers read below follow this list: key_columns fills 2 and 3, dirty is 4, deleted
  // is 10. A column inserted in the middle shifts them. `where` goes into the SQL as it is, so
  // values belong in args.
  auto stmt = conn.prepare("SELECT id, updated_at, " + key_columns(rows) +
                           ", dirty, etag, last_known_etag, push_status, push_refused_status, out_of_date, deleted "
                           "FROM " + unanswered_put::rows_table(rows) + " WHERE " + where);
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(args...);
  std::vector<Found> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    Found f{stmt->column_text(0), stmt->column_optional_text(1).value_or(""),
            {rows, stmt->column_text(2), stmt->column_text(3)}, {}};
    f.push.dirty = stmt->column_optional_int(4).value_or(0) != 0;
    f.push.etag = stmt->column_optional_text(5);
    f.push.last_known_etag = stmt->column_optional_text(6);
    f.push.push_status = stmt->column_optional_text(7);
    f.push.refused_status = stmt->column_optional_int(8);
    f.push.out_of_date = stmt->column_optional_int(9).value_or(0) != 0;
    f.push.deleted = stmt->column_optional_int(10).value_or(0) != 0;
    out.push_back(std::move(f));
  }
  return out;
}

// A version, when given, decides alone and the list is not looked at; otherwise the row is looked
// up by id, and one not listed is unknown. With rows {(a, t1)}, row a at t1 is as_read, a at t2 is
// written_since, and b is unknown.
Since since_of(const Found& f, const ReadRows& read) {
  if (read.version) return f.updated_at == *read.version ? Since::as_read : Since::written_since;
  const auto it = std::ranges::find_if(read.rows, [&](const auto& r) { return r.first == f.id; });
  if (it == read.rows.end()) return Since::unknown;
  return it->second == f.updated_at ? Since::as_read : Since::written_since;
}

// Codes for the CASE on ?8 in update_sql, so the two change together: 1 sets push_attempts to 0, 2
// takes one off but stops at 0 (3 becomes 2, 0 stays 0), and 0 keeps the count.
std::int64_t attempts_code(push_machine::Attempts a) {
  switch (a) {
    case push_machine::Attempts::kept: return 0;
    case push_machine::Attempts::reset: return 1;
    case push_machine::Attempts::given_back: return 2;
  }
  return 0;
}

// The statement that writes one row of `rows` (and, after a move, its place), built once per kind.
const std::string& update_sql(Rows rows, bool moving) {
  static const auto sql = [] {
    std::array<std::string, 6> out;
    for (const Rows r : {Rows::event_series, Rows::todo, Rows::contact}) {
      for (const bool m : {false, true}) {
        const std::string col = text_column(r);
        const std::string moved = m ? std::string(collection_column(r)) + " = ?15, url = ?16, " : "";
        // The slot is the kind times 2, plus 1 for a move: with Rows in its declared order, a
        // moved contact is 2 * 2 + 1 = 5, the last of six. The lookup at the end uses the same
        // sum, so a new kind needs a larger array and a place in the loop.
        out[static_cast<std::size_t>(r) * 2 + (m ? 1 : 0)] =
            std::string("UPDATE ") + unanswered_put::rows_table(r) + " SET " + moved +
            "deleted = ?1, dirty = ?2, etag = ?3, last_known_etag = ?4, push_status = ?5, push_refused_status = ?6, "
            "out_of_date = ?7, push_attempts = CASE ?8 WHEN 1 THEN 0 WHEN 2 THEN MAX(push_attempts - 1, 0) ELSE "
            "push_attempts END, last_push_at = CASE WHEN ?9 THEN ?10 ELSE last_push_at END, "
            "updated_at = CASE WHEN ?11 THEN ?10 ELSE updated_at END, " + col + " = COALESCE(?12, " + col +
            ") WHERE id = ?13 AND updated_at IS ?14";
      }
    }
    return out;
  }();
  return sql[static_cast<std::size_t>(rows) * 2 + (moving ? 1 : 0)];
}

bool same_key(const unanswered_put::Key& a, const unanswered_put::Key& b) {
  return a.rows == b.rows && a.first == b.first && a.second == b.second;
}

// Each row as the machine decides it, written only while it holds the version it was read with. A resource's texts
// are settled when a row's verdict settles them, or, with no row left of `key`, when the verdict settles them
// whatever the rows.
std::expected<Applied, std::string> apply_found(db::Connection& conn, const unanswered_put::Key& key,
                                                const std::vector<Found>& found, const push_machine::Verdict& verdict,
                                                const ReadRows& read, const std::string& now,
                                                const std::optional<std::string>& text,
                                                const std::optional<Place>& place) {
  Applied applied;
  std::vector<unanswered_put::Key> settled;
  std::vector<std::string> series_taken;
  // With no row found the loop below never asks the machine, so it is asked once here with an
  // empty row, and the texts go under the caller's key.
  if (found.empty() && push_machine::next_rows(verdict, {}, Since::written_since).settle_unanswered)
    settled.push_back(key);
  for (const auto& f : found) {
    const Since since = since_of(f, read);
    auto next = push_machine::next_rows(verdict, f.push, since);
    // A card is one row: written since this push read it and marked on its way again, it holds a newer edit whose
    // own push waits its turn behind this one; the answer did not carry it, so the row goes on showing that push.
    if (f.key.rows == Rows::contact && since == Since::written_since && f.push.dirty &&
        f.push.push_status == std::optional<std::string>("pending") && next.row.dirty)
      next.row.push_status = f.push.push_status;
    // Found rows may share a key (rows of one series) or carry different ones (sharers of one
    // url), so each key is listed once. This comes before the check of takes: a row that takes
    // nothing can still settle its texts.
    const bool seen = std::ranges::any_of(settled, [&](const auto& k) { return same_key(k, f.key); });
    if (next.settle_unanswered && !seen) settled.push_back(f.key);
    if (!next.takes) continue;
    auto stmt = conn.prepare(db::Cached{update_sql(f.key.rows, place.has_value())});
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(next.row.deleted, next.row.dirty, next.row.etag, next.row.last_known_etag, next.row.push_status);
    if (next.row.refused_status)
      stmt->bind(6, *next.row.refused_status);
    else
      stmt->bind(6, db::Null{});
    stmt->bind(7, next.row.out_of_date).bind(8, attempts_code(next.attempts)).bind(9, next.push_time_stamped);
    // A null text leaves the stored one in place through COALESCE, so only stamped rows take the
    // new text. `now` serves as both push time and version, each written only when its own flag is
    // set.
    stmt->bind(10, now).bind(11, next.version_moved).bind(12, next.stamped ? text : std::nullopt).bind(13, f.id);
    // rows_where reads a NULL updated_at as empty, so it goes back as NULL here; the IS in the
    // WHERE clause matches NULL, which = never would.
    if (f.updated_at.empty())
      stmt->bind(14, db::Null{});
    else
      stmt->bind(14, f.updated_at);
    // Only the moving form of the statement has ?15 and ?16, and it was chosen above by this same
    // test.
    if (place) stmt->bind(15, place->collection_id).bind(16, place->url);
    auto done = stmt->run();
    if (!done) return std::unexpected(done.error().text());
    if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error().text());
    // Nothing matched both the id and the version selected, so the row is not counted and its
    // split tails are not told.
    if (*done == 0) continue;
    ++applied.taken;
    if (next.stamped) ++applied.stamped;
    if (f.key.rows == Rows::event_series) series_taken.push_back(f.id);
  }
  // A split's new series hears how the write of the series it ended came out, with the rows that heard it.
  if (!series_taken.empty()) {
    auto tails = split_tails::settle_on(conn, series_taken, verdict);
    if (!tails) return std::unexpected(tails.error());
  }
  for (const auto& k : settled) {
    auto dropped = unanswered_put::settle_on(conn, k);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return applied;
}

}  // namespace

std::expected<Applied, std::string> apply_on(db::Connection& conn, const unanswered_put::Key& key,
                                             const push_machine::Verdict& verdict, const ReadRows& read,
                                             const std::string& now, const std::optional<std::string>& text,
                                             const std::optional<Place>& place) {
  auto found = rows_where(conn, key.rows, resource_where(key.rows), key.first, key.second);
  if (!found) return std::unexpected(found.error());
  return apply_found(conn, key, *found, verdict, read, now, text, place);
}

asio::awaitable<std::expected<Applied, std::string>> apply(db::pool::PoolHandle pool, unanswered_put::Key key,
                                                           push_machine::Verdict verdict, ReadRows read,
                                                           std::string now, std::optional<std::string> text) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto applied = apply_on(tx->conn(), key, verdict, read, now, text);
  // Leaving before the commit keeps a half-applied verdict from being committed: rows, split tails
  // and kept texts stand or fall together.
  if (!applied) co_return std::unexpected(applied.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return *applied;
}

namespace {

std::expected<bool, std::string> row_on(db::Connection& conn, Rows rows, const std::string& id,
                                        const std::string& updated_at, const push_machine::Verdict& verdict,
                                        const std::string& now) {
  // This first read serves to find the row's key; apply_on then selects again by that key. For an
  // event that covers the whole series, whose other rows are not in `read` and so count as
  // unknown. A row that is gone gives false, not an error.
  auto row = rows_where(conn, rows, "id = ?", id);
  if (!row) return std::unexpected(row.error());
  if (row->empty()) return false;
  const ReadRows read{{{id, updated_at}}, std::nullopt};
  auto applied = apply_on(conn, row->front().key, verdict, read, now);
  if (!applied) return std::unexpected(applied.error());
  return applied->taken > 0;
}

}  // namespace

std::expected<Applied, std::string> apply_to_sharers_on(db::Connection& conn, const std::string& calendar_id,
                                                        const std::string& url, const std::string& uid,
                                                        const push_machine::Verdict& verdict, const std::string& now) {
  Applied applied;
  // Contacts are left out: their collection column is address_book_id, which this calendar query
  // does not name.
  for (const Rows rows : {Rows::event_series, Rows::todo}) {
    auto found = rows_where(conn, rows, "calendar_id = ? AND url = ? AND uid <> ? AND deleted = 0", calendar_id, url,
                            uid);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) continue;
    // The empty ReadRows makes each row unknown to since_of. apply_found uses its key argument
    // only when nothing was found, which the check above rules out, so the first row's key will
    // do; texts are settled under each row's own key.
    auto done = apply_found(conn, found->front().key, *found, verdict, {}, now, std::nullopt, std::nullopt);
    if (!done) return std::unexpected(done.error());
    applied.taken += done->taken;
  }
  return applied;
}

std::expected<bool, std::string> apply_to_row_on(db::Connection& conn, Rows rows, const std::string& id,
                                                 const std::string& updated_at, const push_machine::Verdict& verdict) {
  return row_on(conn, rows, id, updated_at, verdict, config::rfc3339::now_utc(false, 6));
}

asio::awaitable<std::expected<bool, std::string>> apply_to_row(db::pool::PoolHandle pool, Rows rows, std::string id,
                                                               std::string updated_at, push_machine::Verdict verdict,
                                                               std::string now) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto taken = row_on(tx->conn(), rows, id, updated_at, verdict, now);
  if (!taken) co_return std::unexpected(taken.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return *taken;
}

std::expected<std::int64_t, std::string> apply_to_resource_on(db::Connection& conn, const unanswered_put::Key& key,
                                                              const push_machine::Verdict& verdict) {
  // No versions are passed, so each row is judged as unknown; the update itself still requires the
  // updated_at just selected.
  auto applied = apply_on(conn, key, verdict, {}, config::rfc3339::now_utc(false, 6));
  if (!applied) return std::unexpected(applied.error());
  return applied->taken;
}

}  // namespace brimlet::caldav::verdict_rows

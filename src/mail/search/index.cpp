/*
 * Keeps the content table and the full-text index in step for one message or a batch. An insert
 * renders the address lists, replaces the message's content row, takes the rowid SQLite gave it
 * and writes the same rendered values to the index under that rowid. The functions taking a
 * connection or a session work in the caller's transaction, so a failure partway leaves earlier
 * writes for the caller to roll back. The two coroutines at the end open a transaction per try and
 * repeat it whole while the database is busy.
 */
#include "mail/search/index.h"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <array>
#include <functional>

#include "json_input/json_input.h"
#include "mail/storage/write_session.h"

namespace brimlet::mail::search {
namespace {

// Matches on message_id, not rowid, so it takes every content row the message has, duplicates
// included.
constexpr std::string_view kDeleteRows = "DELETE FROM messages_fts_content WHERE message_id = ?";
constexpr std::string_view kInsertContent =
    "INSERT INTO messages_fts_content (message_id, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) VALUES "
    "(?, ?, ?, ?, ?, ?, ?)";
// The rowid is given explicitly because an external-content index finds its source row by that
// number alone.
constexpr std::string_view kIndexRow =
    "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) VALUES (?, ?, ?, ?, "
    "?, ?, ?)";

// Both inserts and the comparison with stored rows go through this, so a stored row can be
// compared with a fresh one value by value.
Content rendered(const Content& c) {
  return Content{c.subject, render_addresses(c.from_addr), render_addresses(c.to_addr), render_addresses(c.cc_addr),
                 render_addresses(c.bcc_addr), c.body_text};
}

// Fills six consecutive parameters, so the order here must match the column lists in the SQL
// above. With first = 2, parameter 1 is left for the message id or rowid and the values land in 2
// to 7.
void bind_values(db::Statement& stmt, int first, const Content& c) {
  stmt.bind(first, c.subject)
      .bind(first + 1, c.from_addr)
      .bind(first + 2, c.to_addr)
      .bind(first + 3, c.cc_addr)
      .bind(first + 4, c.bcc_addr)
      .bind(first + 5, c.body_text);
}

// The type test comes before get, which would throw on a number or a JSON null; such a member
// counts as absent.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Two layers of result: the outer one carries a database error, the inner one is empty when no row
// has this rowid.
std::expected<std::optional<Content>, db::DbError> read_row(db::Connection& conn, std::int64_t rowid) {
  auto stmt = conn.prepare(
      "SELECT subject, from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content WHERE rowid = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(rowid);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Content>{};
  return Content{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                 stmt->column_optional_text(3), stmt->column_optional_text(4), stmt->column_optional_text(5)};
}

// Serves both the insert and the index's 'delete' command, since in either statement the rowid is
// the first parameter and the six values follow.
std::expected<void, db::DbError> index_row(db::Connection& conn, std::string_view sql, std::int64_t rowid,
                                           const Content& values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, rowid);
  bind_values(*stmt, 2, values);
  auto done = stmt->run();
  if (!done) return std::unexpected(done.error());
  return {};
}

// The body runs without suspending between begin and commit, and commit is reached only when it
// succeeds. Its errors keep their DbError form so that the retry around it can judge them.
asio::awaitable<std::expected<void, db::DbError>> in_own_transaction(
    db::pool::PoolHandle pool, std::function<std::expected<void, db::DbError>(db::Connection&)> body) {
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto done = body(tx->conn());
  if (!done) co_return std::unexpected(done.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return std::expected<void, db::DbError>{};
}

}  // namespace

// For example, [{"name":"Team","email":"a"},{"email":"b"}] becomes "Team <a>, b".
std::optional<std::string> render_addresses(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto parsed = json_input::parse_or_discarded(*stored);
  // Text that is no valid JSON ends here too, as does valid JSON of another kind, such as a single
  // object.
  if (!parsed.is_array()) return stored;
  std::string out;
  // Tracks whether an element was taken, which the length of out can't tell: an email that is an
  // empty string still counts as one.
  bool any = false;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    auto email = text_member(element, "email");
    if (!email) continue;
    auto name = text_member(element, "name");
    if (any) out += ", ";
    out += name && !name->empty() ? *name + " <" + *email + ">" : *email;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::expected<void, db::DbError> insert_fts_content_in_conn(db::Connection& conn, const std::string& message_id,
                                                            const Content& content) {
  storage::WriteSession session(conn);
  return insert_fts_content_in_session(session, message_id, content);
}

// Opens no transaction. If the index write fails, the new content row already stands without
// tokens, so the caller must not commit after an error.
std::expected<void, db::DbError> insert_fts_content_in_session(storage::WriteSession& session,
                                                               const std::string& message_id, const Content& content) {
  const Content values = rendered(content);
  {
    // Removing first makes the insert a replacement: saving the same message twice leaves one
    // content row.
    auto removed = session.statement(kDeleteRows);
    if (!removed) return std::unexpected(removed.error());
    (*removed)->bind_all(message_id);
    if (auto done = (*removed)->run(); !done) return std::unexpected(done.error());
  }
  {
    auto stmt = session.statement(kInsertContent);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, message_id);
    bind_values(**stmt, 2, values);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error());
  }
  // Must be read before the index insert, as a later insert on this connection may change the
  // value.
  const std::int64_t rowid = sqlite3_last_insert_rowid(session.conn().raw());
  auto index = session.statement(kIndexRow);
  if (!index) return std::unexpected(index.error());
  (*index)->bind(1, rowid);
  bind_values(**index, 2, values);
  if (auto done = (*index)->run(); !done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, db::DbError> fts_content_current_in_session(storage::WriteSession& session,
                                                                const std::string& message_id, const Content& content) {
  // Stored rows hold rendered addresses, so comparing the raw JSON would report a change on nearly
  // every save.
  const Content values = rendered(content);
  auto stmt = session.statement(
      "SELECT subject, from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content WHERE message_id = ? "
      "LIMIT 2");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(message_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  // An absent value equals only another absent value: a missing subject and an empty one count as
  // different.
  const bool same = (*stmt)->column_optional_text(0) == values.subject &&
                    (*stmt)->column_optional_text(1) == values.from_addr &&
                    (*stmt)->column_optional_text(2) == values.to_addr &&
                    (*stmt)->column_optional_text(3) == values.cc_addr &&
                    (*stmt)->column_optional_text(4) == values.bcc_addr &&
                    (*stmt)->column_optional_text(5) == values.body_text;
  if (!same) return false;
  // LIMIT 2 lets this step tell one row from several. A duplicate answers false even when the
  // first row matches, which sends the caller to the insert that clears them all.
  auto second = (*stmt)->step();
  if (!second) return std::unexpected(second.error());
  return !*second;
}

// Each message should appear once in rows: a second entry would delete the first one's content row
// after its rowid was queued for the index.
std::expected<void, db::DbError> insert_fts_contents_in_session(storage::WriteSession& session,
                                                                std::span<const ContentRow> rows) {
  // Content rows first, then every index row: each statement that opens a statement journal (the content rows'
  // triggers open one) makes the index write its pending entries out as a segment of their own, so index rows
  // that alternate with content rows cost a segment (and soon a merge) each; written together they make one.
  std::vector<std::pair<std::int64_t, Content>> indexed;
  indexed.reserve(rows.size());
  for (const ContentRow& row : rows) {
    Content values = rendered(*row.content);
    {
      auto removed = session.statement(kDeleteRows);
      if (!removed) return std::unexpected(removed.error());
      (*removed)->bind_all(*row.message_id);
      if (auto done = (*removed)->run(); !done) return std::unexpected(done.error());
    }
    auto stmt = session.statement(kInsertContent);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, *row.message_id);
    bind_values(**stmt, 2, values);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error());
    // The rowid is taken before the next turn's insert replaces it, and the rendered values are
    // kept so that the second loop indexes exactly what was stored.
    indexed.emplace_back(sqlite3_last_insert_rowid(session.conn().raw()), std::move(values));
  }
  for (const auto& [rowid, values] : indexed) {
    auto index = session.statement(kIndexRow);
    if (!index) return std::unexpected(index.error());
    (*index)->bind(1, rowid);
    bind_values(**index, 2, values);
    if (auto done = (*index)->run(); !done) return std::unexpected(done.error());
  }
  return {};
}

// The order matters: read the old row, withdraw its tokens, change the body, then index the row as
// it now stands. Addresses are read back already rendered and are not rendered again.
std::expected<void, db::DbError> update_fts_body_in_conn(db::Connection& conn, const std::string& message_id,
                                                         const std::string& body_text) {
  auto found = db::query_int(conn, "SELECT rowid FROM messages_fts_content WHERE message_id = ?", message_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const std::int64_t rowid = **found;
  auto before = read_row(conn, rowid);
  if (!before) return std::unexpected(before.error());
  // The old tokens leave with exactly the values they were indexed from.
  if (*before)
    if (auto done = index_row(conn,
                              "INSERT INTO messages_fts (messages_fts, rowid, subject, from_addr, to_addr, cc_addr, "
                              "bcc_addr, body_text) VALUES ('delete', ?, ?, ?, ?, ?, ?, ?)",
                              rowid, **before);
        !done)
      return done;
  // Updating in place keeps the rowid, so the new index row replaces the old one under the same
  // number.
  if (auto done = db::execute(conn, "UPDATE messages_fts_content SET body_text = ? WHERE rowid = ?", body_text, rowid);
      !done)
    return std::unexpected(done.error());
  auto after = read_row(conn, rowid);
  if (!after) return std::unexpected(after.error());
  // The old tokens may be gone by now, so a vanished row is an error rather than a quiet success
  // that the caller would commit.
  if (!*after) return std::unexpected(db::DbError::from_sqlite(SQLITE_NOTFOUND, "row not found"));
  return index_row(conn, kIndexRow, rowid, **after);
}

std::expected<std::int64_t, db::DbError> delete_fts_content_tx(db::Connection& conn, const std::string& message_id) {
  return db::execute(conn, kDeleteRows, message_id);
}

bool is_sqlite_busy(const db::DbError& error) noexcept {
  if (error.kind != db::DbError::Kind::sqlite) return false;
  // Compared as whole extended codes, not by their low byte: 517 is 5 + 2 * 256 and is listed by
  // itself, while other variants of the busy code are not retried.
  static constexpr std::array<int, 5> kBusy{SQLITE_BUSY, SQLITE_LOCKED, SQLITE_BUSY_RECOVERY, SQLITE_LOCKED_SHAREDCACHE,
                                            SQLITE_BUSY_SNAPSHOT};
  for (int code : kBusy)
    if (error.extended_code == code) return true;
  return false;
}

// The id is taken by value and lives in this coroutine's frame, so the references held by the
// lambdas stay valid through the pauses between tries.
asio::awaitable<std::expected<void, std::string>> delete_fts_content(db::pool::PoolHandle pool, std::string message_id) {
  auto attempt = [&]() {
    return in_own_transaction(pool, [&](db::Connection& conn) -> std::expected<void, db::DbError> {
      auto done = delete_fts_content_tx(conn, message_id);
      if (!done) return std::unexpected(done.error());
      return {};
    });
  };
  // At most six tries, with pauses of 20, 40, 80, 160 and 320 ms, about 620 ms in all before a
  // busy error is reported.
  auto done = co_await retry_with(attempt, is_sqlite_busy);
  if (!done) co_return std::unexpected("error.database.delete_failed: fts " + done.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> insert_fts_content(db::pool::PoolHandle pool, std::string message_id,
                                                                     Content content) {
  // Every try starts again from the unrendered content, which the insert only reads, so a repeat
  // writes the same rows.
  auto attempt = [&]() {
    return in_own_transaction(
        pool, [&](db::Connection& conn) { return insert_fts_content_in_conn(conn, message_id, content); });
  };
  auto done = co_await retry_with(attempt, is_sqlite_busy);
  if (!done) co_return std::unexpected("error.database.insert_failed: fts " + done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::search

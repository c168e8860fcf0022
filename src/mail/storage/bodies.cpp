/*
 * Stores what was fetched from the server for a message and reads it back. A caller takes the body
 * token first, fetches, then passes the token inside a guard; the save opens an immediate
 * transaction, tests the guard there and writes only if the message row still matches.
 * save_server_body then hands its open transaction to finish_body_tx, which updates the message
 * row, merges attachments, feeds the search index and commits. The guard's SQL text and its
 * binding are two functions that must stay in step. Reads at the end return a message alone or
 * with its body.
 */
#include "mail/storage/bodies.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <set>

#include "db/sqlite.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/search/index.h"
#include "mail/search/pending_bodies.h"

namespace brimlet::mail::storage {
namespace {

// Appended after the cut, so a shortened body is longer than kBodyCapBytes by the length of this
// note.
constexpr std::string_view kTruncationNote = "\n\n[본문이 너무 커서 일부만 표시됩니다]";


void bind_optional_int(db::Statement& stmt, int index, const std::optional<std::int64_t>& v) {
  if (v) stmt.bind(index, *v);
  else stmt.bind(index, db::Null{});
}
void bind_optional_blob(db::Statement& stmt, int index, const std::optional<std::string>& v) {
  if (v) stmt.bind(index, db::Blob{*v});
  else stmt.bind(index, db::Null{});
}

// The guard SQL compares uid_validity with IS, under which NULL equals NULL. Without this test a
// guard with no known value would match a folder that has none either.
bool unknown_generation(const ServerWriteGuard& guard) {
  const auto* bridge = std::get_if<BridgeGuard>(&guard);
  return bridge && !bridge->uid_validity;
}

}  // namespace

// The body token is compared with IS because the subquery gives NULL when no body is stored: an
// empty token then means "still no body", where = would never be true. A token "b1" fails once the
// row's id is "b2". The placeholders must keep the order in which bind_server_write_guard fills
// them.
std::string server_write_guard_sql(const ServerWriteGuard& guard) {
  if (std::holds_alternative<RemoteIdGuard>(guard))
    return "m.sync_status = 'synced' AND (SELECT b.id FROM message_bodies b WHERE b.message_id = m.id) IS ? AND "
           "m.remote_id = ?";
  return "m.sync_status = 'synced' AND (SELECT b.id FROM message_bodies b WHERE b.message_id = m.id) IS ? AND EXISTS "
         "(SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = m.id AND "
         "mb.folder_id = ? AND mb.uid = ? AND f.uid_validity IS ?)";
}

// Fills two placeholders for a RemoteIdGuard and four for a BridgeGuard, so starting at 2 it
// returns 4 or 6.
int bind_server_write_guard(db::Statement& stmt, int i, const ServerWriteGuard& guard) {
  if (const auto* g = std::get_if<RemoteIdGuard>(&guard)) {
    stmt.bind(i++, g->body_token);
    stmt.bind(i++, g->remote_id);
    return i;
  }
  const auto& g = std::get<BridgeGuard>(guard);
  stmt.bind(i++, g.body_token);
  stmt.bind(i++, g.folder_id);
  stmt.bind(i++, g.uid);
  bind_optional_int(stmt, i++, g.uid_validity);
  return i;
}

namespace {
// Whether the message is still where the download found it; read inside the caller's write transaction.
std::expected<bool, std::string> server_write_guard_holds(db::Connection& conn, const std::string& message_id,
                                                          const ServerWriteGuard& guard) {
  // Only fixed SQL fragments are joined here; the values are bound. The message id takes index 1,
  // hence the guard starts at 2.
  auto check = conn.prepare("SELECT 1 FROM messages m WHERE m.id = ? AND " + server_write_guard_sql(guard));
  if (!check) return std::unexpected(check.error().text());
  check->bind(1, message_id);
  bind_server_write_guard(*check, 2, guard);
  auto row = check->step();
  if (!row) return std::unexpected(row.error().text());
  // A row means that the message exists and meets every condition; a deleted message gives false,
  // not an error.
  return *row;
}
}  // namespace

// Missing text stays missing, and text of exactly kBodyCapBytes is kept whole.
std::optional<std::string> cap_body(std::optional<std::string> text) {
  if (!text || text->size() <= kBodyCapBytes) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte that
  // starts it. If a three-byte character starts at 5242879, n goes from 5242880 to 5242879 and the
  // character is left out whole. Reading index n is in range because the text is longer than the
  // cap.
  std::size_t n = kBodyCapBytes;
  while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  std::string out = text->substr(0, n);
  out += kTruncationNote;
  return out;
}

// Trims Unicode white space at both ends first, then angle brackets, so " <img1> " becomes "img1".
// White space inside the brackets stays, and "<>" gives an empty string rather than no value.
std::optional<std::string> normalize_content_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(id->data());
  int32_t length = static_cast<int32_t>(id->size());
  int32_t start = 0, end = length;
  while (start < end) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    // U8_NEXT gives a negative value for malformed UTF-8; trimming stops there and the bytes are
    // kept. start moves only after the character has proved to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  // The same from the other end. Bounding it by start keeps an id of nothing but white space from
  // being trimmed past its beginning.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  std::string out = id->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  std::size_t a = 0, b = out.size();
  while (a < b && (out[a] == '<' || out[a] == '>')) ++a;
  while (b > a && (out[b - 1] == '<' || out[b - 1] == '>')) --b;
  return out.substr(a, b - a);
}

// The token is the id of the stored body row. Take it before the download begins, so that a body
// saved under another id in the meantime makes the guard fail.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> capture_body_token(db::pool::PoolHandle pool,
                                                                                           std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto ids = db::query_texts(conn->get(), "SELECT id FROM message_bodies WHERE message_id = ?", message_id);
  if (!ids) co_return std::unexpected(ids.error().text());
  // No body is a valid state to guard on, so it is returned as an empty token and not as an error.
  if (ids->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(ids->front());
}

// Makes the stored rows match the given list: equal entries are updated, new ones inserted, the
// rest deleted. An empty list therefore deletes all attachments of the message. Either the whole
// merge takes effect or none of it.
std::expected<void, std::string> save_attachments_in_conn(db::Connection& conn, const std::string& message_id,
                                                          const std::vector<ParsedAttachment>& attachments) {
  // SQLite refuses BEGIN inside an open transaction, so there a savepoint is used, which can be
  // undone without losing the caller's earlier writes.
  const bool nested = conn.in_transaction();
  if (auto opened = conn.exec(nested ? "SAVEPOINT save_attachments" : "BEGIN"); !opened) return fail(opened.error());
  // The work sits in a lambda so that each early return reaches the single rollback below.
  auto merge = [&]() -> std::expected<void, std::string> {
    struct Stored {
      std::string id;
      std::optional<std::string> part_id, filename, mime_type;
    };
    std::vector<Stored> stored;
    {
      // The rows are copied out and the SELECT ends with this block, before the same table is
      // changed.
      auto stmt = conn.prepare("SELECT id, part_id, filename, mime_type FROM attachments WHERE message_id = ?");
      if (!stmt) return fail(stmt.error());
      stmt->bind_all(message_id);
      while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        Stored s{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                 stmt->column_optional_text(3)};
        stored.push_back(std::move(s));
      }
    }
    const std::string now = now_text();
    std::set<std::string> matched;
    for (std::size_t k = 0; k < attachments.size(); ++k) {
      const auto& a = attachments[k];
      // The part id is the position in the list counted from 1. If "a.pdf" and "b.png" are stored
      // as 1 and 2 and the new list holds only "b.png", its key is "1": nothing matches, it is
      // inserted anew and both old rows go.
      const std::string key = std::to_string(k + 1);
      const Stored* hit = nullptr;
      // Two missing file names or types count as equal, while a stored row without a part id never
      // matches.
      for (const auto& s : stored)
        if (s.part_id == key && s.filename == a.filename && s.mime_type == a.mime_type) {
          hit = &s;
          break;
        }
      const auto cid = normalize_content_id(a.content_id);
      const bool has_content = a.content.has_value();
      if (hit) {
        // A row already fetched keeps its size, content and flag; only the header fields are
        // refreshed. SQLite evaluates all right-hand sides against the old row, so the three CASE
        // tests see the same fetched value. local_path is not touched.
        auto stmt = conn.prepare(
            "UPDATE attachments SET content_id = ?, is_inline = ?, method = ?, size = CASE WHEN fetched = 1 THEN size "
            "ELSE ? END, content = CASE WHEN fetched = 1 THEN content ELSE ? END, fetched = CASE WHEN fetched = 1 "
            "THEN fetched ELSE ? END WHERE id = ?");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, cid).bind(2, a.is_inline).bind(3, a.method);
        bind_optional_int(*stmt, 4, a.size);
        bind_optional_blob(*stmt, 5, a.content);
        // Content that came with the message counts as fetched; otherwise the row waits for a
        // later download.
        stmt->bind(6, has_content).bind(7, hit->id);
        if (auto done = stmt->run(); !done) return fail(done.error());
        matched.insert(hit->id);
      } else {
        auto stmt = conn.prepare(
            "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, content_id, is_inline, "
            "method, content, fetched, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, new_id()).bind(2, message_id).bind(3, a.filename).bind(4, a.mime_type);
        bind_optional_int(*stmt, 5, a.size);
        stmt->bind(6, key).bind(7, cid).bind(8, a.is_inline).bind(9, a.method);
        bind_optional_blob(*stmt, 10, a.content);
        stmt->bind(11, has_content).bind(12, now);
        if (auto done = stmt->run(); !done) return fail(done.error());
      }
    }
    // Rows inserted above are not in stored, so this pass can remove only rows that were there
    // before the merge.
    for (const auto& s : stored)
      if (!matched.contains(s.id))
        if (auto done = db::execute(conn, "DELETE FROM attachments WHERE id = ?", s.id); !done) return fail(done.error());
    return {};
  };
  auto merged = merge();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be released as
  // well. The merge's own error is returned, whatever the rollback gives.
  if (!merged) {
    (void)conn.exec(nested ? "ROLLBACK TO SAVEPOINT save_attachments; RELEASE SAVEPOINT save_attachments" : "ROLLBACK");
    return merged;
  }
  // Releasing the savepoint makes nothing permanent yet; that is up to the caller's commit.
  if (auto closed = conn.exec(nested ? "RELEASE SAVEPOINT save_attachments" : "COMMIT"); !closed)
    return fail(closed.error());
  return {};
}

// Expects the body row to be written already in tx, and commits tx itself, so it must be the
// caller's last step there. On an error it returns before the commit.
std::expected<std::string, std::string> finish_body_tx(db::pool::Transaction& tx, const std::string& body_id,
                                                       const std::string& message_id, const std::string& now,
                                                       const std::optional<std::string>& search_text,
                                                       const std::optional<DerivedMetadata>& derived,
                                                       BodyIndexing indexing) {
  auto& conn = tx.conn();
  // One statement per message row: every UPDATE writes the whole row again.
  if (derived) {
    // NULLIF turns an empty preview into NULL and COALESCE then keeps the stored one. invite_type
    // has no such fallback: a missing value clears the column.
    auto done = db::execute(conn,
                            "UPDATE messages SET body_fetched = 1, has_attachments = ?, invite_type = ?, preview = "
                            "COALESCE(NULLIF(?, ''), preview), updated_at = ? WHERE id = ?",
                            derived->has_attachments, derived->invite_type, derived->preview.value_or(""), now,
                            message_id);
    if (!done) return fail(done.error());
    // An empty list is skipped because the merge would take it as an order to delete every stored
    // attachment.
    if (!derived->attachments.empty())
      if (auto saved = save_attachments_in_conn(conn, message_id, derived->attachments); !saved)
        return std::unexpected(saved.error());
  } else {
    auto done = db::execute(conn, "UPDATE messages SET body_fetched = 1, updated_at = ? WHERE id = ?", now, message_id);
    if (!done) return fail(done.error());
  }
  // Deferring records only the message id, in the same transaction as the body. Without search
  // text, as for a body with HTML only, neither branch runs and the index is left as it is.
  if (search_text && indexing == BodyIndexing::after_save) {
    if (auto deferred = search::defer_body_index_in_conn(conn, message_id); !deferred) return fail(deferred.error());
  } else if (search_text) {
    if (auto indexed = search::update_fts_body_in_conn(conn, message_id, *search_text); !indexed)
      return fail(indexed.error());
  }
  if (auto committed = tx.commit(); !committed) return fail(committed.error());
  return body_id;
}

// A guard that fails is a normal outcome, reported as BodySkipped with a reason; the error side is
// for database failures.
asio::awaitable<std::expected<BodyWriteOutcome, std::string>> save_server_body(
    db::pool::PoolHandle pool, std::string message_id, std::optional<std::string> html,
    std::optional<std::string> text, ServerWriteGuard guard, std::optional<DerivedMetadata> derived,
    BodyIndexing indexing) {
  if (unknown_generation(guard)) co_return BodyWriteOutcome(BodySkipped{"server_gen_unknown"});
  // The body row and the message's updated_at share this one time.
  const std::string now = derived && derived->written_at ? *derived->written_at : now_text();
  const std::string body_id = derived && derived->body_id ? *derived->body_id : new_id();
  // Capping may copy megabytes, so it is done before the write transaction is opened and other
  // writers have to wait.
  auto capped_html = cap_body(std::move(html));
  auto capped_text = cap_body(std::move(text));
  // The guard is checked apart from the insert, in the same write transaction: an INSERT ... SELECT that reads
  // message_bodies (the guard does) has SQLite copy every selected row, megabytes of body included, into a
  // temporary table before inserting it.
  auto tx = co_await db::pool::begin_immediate(pool);
  // An immediate transaction takes the write lock at once, so no other writer can change the
  // message between the guard check and the insert.
  if (!tx) co_return std::unexpected(tx.error().text());
  auto holds = server_write_guard_holds(tx->conn(), message_id, guard);
  if (!holds) co_return std::unexpected(holds.error());
  std::int64_t inserted = 0;
  if (*holds) {
    // OR REPLACE removes a stored row that conflicts on a unique key, so the new body takes its
    // place under body_id, and tokens holding a different id stop matching.
    auto stmt = tx->conn().prepare(db::Cached{
        "INSERT OR REPLACE INTO message_bodies (id, message_id, html, text, is_loaded, cid_resolved, created_at) "
        "VALUES (?, ?, ?, ?, 1, ?, ?)"});
    if (!stmt) co_return std::unexpected(stmt.error().text());
    const bool cid_settled = derived && derived->cid_settled;
    stmt->bind(1, body_id).bind(2, message_id).bind(3, capped_html).bind(4, capped_text).bind(5, cid_settled);
    stmt->bind(6, now);
    auto done = stmt->run();
    if (!done) co_return std::unexpected(done.error().text());
    inserted = *done;
  }
  // The guard no longer held, or a trigger refused the row.
  if (inserted == 0) {
    // Both causes share one reason text, so the caller can't tell them apart. No other table has
    // been written at this point.
    tx->rollback();
    co_return BodyWriteOutcome(BodySkipped{"state_handle_or_token"});
  }
  // The index receives the capped text, so what can be found by search is what is stored.
  auto finished = finish_body_tx(*tx, body_id, message_id, now, capped_text, derived, indexing);
  if (!finished) co_return std::unexpected(finished.error());
  co_return BodyWriteOutcome(BodyWritten{*finished});
}

asio::awaitable<std::expected<bool, std::string>> save_server_attachments(db::pool::PoolHandle pool,
                                                                          std::string message_id,
                                                                          std::vector<ParsedAttachment> attachments,
                                                                          ServerWriteGuard guard) {
  // Guard check and merge share one immediate transaction, as in save_server_body.
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto holds = server_write_guard_holds(tx->conn(), message_id, guard);
  if (!holds) co_return std::unexpected(holds.error());
  if (!*holds) {
    tx->rollback();
    co_return true;
  }
  // The transaction is already open, so the merge runs in a savepoint and the commit below makes
  // it permanent. Unlike finish_body_tx, this passes an empty list on, which clears the message's
  // attachments.
  if (auto saved = save_attachments_in_conn(tx->conn(), message_id, attachments); !saved)
    co_return std::unexpected(saved.error());
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return false;
}

asio::awaitable<std::expected<std::int64_t, std::string>> mark_cid_resolved(db::pool::PoolHandle pool,
                                                                            std::string message_id,
                                                                            ServerWriteGuard guard) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The guard is part of the UPDATE, so check and write are one statement and need no explicit
  // transaction. The token must name the body now stored; a guard with an empty token, meaning no
  // body, marks nothing.
  auto stmt = conn->get().prepare(
      "UPDATE message_bodies SET cid_resolved = 1 WHERE message_id = ? AND EXISTS (SELECT 1 FROM messages m WHERE "
      "m.id = message_bodies.message_id AND " + server_write_guard_sql(guard) + ")");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, message_id);
  bind_server_write_guard(*stmt, 2, guard);
  auto done = stmt->run();
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done;
}

asio::awaitable<std::expected<std::int64_t, std::string>> update_attachment_path(db::pool::PoolHandle pool,
                                                                                 std::string attachment_id,
                                                                                 std::string local_path,
                                                                                 std::optional<std::uint64_t> size) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Setting fetched to 1 also makes later merges in save_attachments_in_conn keep this row's size
  // and content. A missing size leaves the stored one.
  auto stmt = conn->get().prepare(
      "UPDATE attachments SET local_path = ?, fetched = 1, size = COALESCE(?, size) WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, local_path);
  // SQLite integers are signed 64-bit. A size of 2^63 is stored as 9223372036854775807 instead of
  // turning negative in the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (size) stmt->bind(2, static_cast<std::int64_t>(std::min(*size, kMax)));
  else stmt->bind(2, db::Null{});
  stmt->bind(3, attachment_id);
  auto changed = stmt->run();
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed;
}

asio::awaitable<std::expected<std::optional<std::pair<std::optional<std::string>, std::string>>, std::string>>
get_ics_attachment(db::pool::PoolHandle pool, std::string message_id) {
  using Found = std::optional<std::pair<std::optional<std::string>, std::string>>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Only rows whose content is in the database qualify, so a calendar part with just a local_path
  // is passed over. Of parts "2" and "10" the first is taken, by numeric order.
  auto stmt = conn->get().prepare(
      "SELECT method, content FROM attachments WHERE message_id = ? AND (mime_type = 'text/calendar' OR mime_type = "
      "'application/ics') AND content IS NOT NULL ORDER BY CAST(part_id AS INTEGER) LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  // No calendar part is a success with an empty value; in a found pair the method may still be
  // missing.
  if (!*row) co_return Found();
  co_return Found(std::pair{stmt->column_optional_text(0), stmt->column_text(1)});
}

// The left joins keep a message that has no bridge row. One in several folders is reduced to a
// single row: inbox ranks 0, all_mail 2, any other or unknown type 1, and the lower folder_id wins
// a tie. A message in both all_mail and inbox thus comes back with the inbox's uid and folder_id.
std::expected<Message, error::IpcError> get_message_metadata_on(db::Connection& conn, const std::string& message_id) {
  auto db_error = [](const db::DbError& e) {
    return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", e.text()));
  };
  auto stmt = conn.prepare(db::Cached{
      "SELECT m.*, mb.uid, mb.folder_id FROM messages m LEFT JOIN message_bridge mb ON mb.message_id = m.id LEFT "
      "JOIN folders f ON f.id = mb.folder_id WHERE m.id = ? ORDER BY CASE WHEN LOWER(f.folder_type) = 'inbox' THEN 0 "
      "WHEN LOWER(f.folder_type) = 'all_mail' THEN 2 ELSE 1 END ASC, mb.folder_id ASC LIMIT 1"});
  if (!stmt) return db_error(stmt.error());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) return db_error(row.error());
  // A missing message has its own error, so callers can tell it from a failed query.
  if (!*row) return std::unexpected(error::IpcError::not_found("error.mail.not_found"));
  return row_to_message(*stmt);
}

asio::awaitable<std::expected<Message, error::IpcError>> get_message_metadata(db::pool::PoolHandle pool,
                                                                              std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn)
    co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  co_return get_message_metadata_on(conn->get(), message_id);
}

// A message without a stored body is still a success, with detail.body left empty; only a missing
// message or a database failure gives an error.
asio::awaitable<std::expected<MessageDetail, error::IpcError>> get_message_detail(db::pool::PoolHandle pool,
                                                                                  std::string message_id) {
  auto db_error = [](const db::DbError& e) {
    return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", e.text()));
  };
  // Both reads on one connection: an open of a stored message is two indexed lookups, not two pool round trips.
  auto conn = co_await pool->acquire();
  if (!conn) co_return db_error(conn.error());
  auto message = get_message_metadata_on(conn->get(), message_id);
  if (!message) co_return std::unexpected(message.error());
  MessageDetail detail{std::move(*message), std::nullopt};
  auto stmt = conn->get().prepare(
      db::Cached{"SELECT id, message_id, html, text, is_loaded, created_at FROM message_bodies WHERE message_id = ?"});
  if (!stmt) co_return db_error(stmt.error());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) co_return db_error(row.error());
  if (*row) {
    MessageBody body;
    body.id = stmt->column_text(0);
    body.message_id = stmt->column_text(1);
    body.html = stmt->column_optional_text(2);
    body.text = stmt->column_optional_text(3);
    // The type is tested first, so NULL or a value of another type counts as not loaded. preview
    // is not selected and stays empty here.
    body.is_loaded = stmt->is_integer(4) && stmt->column_int(4) == 1;
    body.created_at = stmt->column_text(5);
    detail.body = std::move(body);
  }
  co_return detail;
}

// Missing values are written as explicit nulls, so every key is present, and ordered_json keeps
// the keys in the order they are set.
void to_json(nlohmann::ordered_json& out, const MessageBody& b) {
  out = nlohmann::ordered_json::object();
  out["id"] = b.id;
  out["message_id"] = b.message_id;
  out["html"] = b.html ? nlohmann::ordered_json(*b.html) : nlohmann::ordered_json(nullptr);
  out["text"] = b.text ? nlohmann::ordered_json(*b.text) : nlohmann::ordered_json(nullptr);
  out["preview"] = b.preview ? nlohmann::ordered_json(*b.preview) : nlohmann::ordered_json(nullptr);
  out["is_loaded"] = b.is_loaded;
  out["created_at"] = b.created_at;
}

void to_json(nlohmann::ordered_json& out, const MessageDetail& d) {
  out = nlohmann::ordered_json::object();
  out["message"] = d.message;
  // A stored body goes through the overload above; a message without one gets "body": null.
  out["body"] = d.body ? nlohmann::ordered_json(*d.body) : nlohmann::ordered_json(nullptr);
}

}  // namespace brimlet::mail::storage

/*
 * Reads and writes the contact store: address books, contact rows with their data rows and photos,
 * labels, the full-text search rows and the state of pushes to the server. Functions given a pool
 * borrow a connection for the call; those given a connection run on the caller's, so that several
 * can share one transaction. Search rows are reached by a rowid kept in contacts_fts_keys, which
 * must stay in step with contacts_fts. A contact's updated_at serves as its version: the claiming
 * and adopting writes name the one they expect and change nothing when the row has moved on.
 */
#include "contacts/storage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "account/ids.h"
#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "caldav/verdict_rows.h"
#include "config/rfc3339.h"
#include "db/encryption.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::storage";

using Done = std::expected<void, std::string>;
// Turns a database error into the plain text that the pool-taking functions answer with.
std::unexpected<std::string> failed(const db::DbError& e) { return std::unexpected(e.text()); }

// Positions follow the column list of the SELECT in list_address_books; the two must change
// together.
models::AddressBook read_book(const db::Statement& s) {
  models::AddressBook b;
  b.id = s.column_text(0);
  b.account_id = s.column_text(1);
  b.name = s.column_text(2);
  b.ctag = s.column_optional_text(3);
  b.url = s.column_text(4);
  b.is_sync = s.column_int(5) != 0;
  b.is_shared = s.column_int(6) != 0;
  b.is_default = s.column_int(7) != 0;
  b.folder_type = s.column_optional_text(8);
  b.created_at = s.column_text(9);
  b.updated_at = s.column_text(10);
  return b;
}

// One statement on a free connection; the rows changed.
template <typename... Args>
asio::awaitable<std::expected<std::int64_t, std::string>> run_one(PoolHandle pool, std::string_view sql,
                                                                  Args... args) {
  // The arguments are held by value because the coroutine may be suspended here, after the
  // caller's temporaries are gone. The SQL is a view and is not copied, so callers pass string
  // literals.
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto done = db::execute(conn->get(), db::Cached{sql}, args...);
  if (!done) co_return failed(done.error());
  co_return *done;
}

// The update branch runs only when the incoming row is a local edit, the stored row is clean (and, for a pulled
// card, written before the pull read the server), or the stored edit is live and the server copy is the one its push
// produced (same ETag or the same card text), or the stored row is refused as gone and the server holds a copy again
// (read after the refusal): the row gives way to it and is clean, its refusal told and over.
const std::string& pulled_upsert_sql() {
  // The condition for a row refused as gone. It appears three times below, twice to clear the
  // refusal and once to let the server's copy in, so it is built once and cannot drift apart.
  static const std::string gone = caldav::push_gate::refused_as_gone_terms("raw_contacts");
  // A conflict is on book and UID, so the stored row keeps its own id, created_at and starred,
  // whatever the incoming card brings. ?19 is dirty, ?20 the time, ?21 keeps local categories, ?22
  // is when the pull read the server. Example for last_known_etag: an edit without an ETag over a
  // row with ETag A stores A there; a second such edit finds the row's ETag null and keeps A. When
  // the WHERE fails, the statement succeeds and changes no row.
  static const std::string sql =
      "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, server_id, etag, url, display_name, "
      "display_name_alt, sort_key, sort_key_alt, picture_url, file_as, has_phone, has_email, starred, categories, "
      "vcard_data, dirty, deleted, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, 0, ?20, ?20) "
      "ON CONFLICT(address_book_id, uid) DO UPDATE SET "
      "server_id = excluded.server_id, etag = excluded.etag, url = excluded.url, "
      "display_name = excluded.display_name, display_name_alt = excluded.display_name_alt, "
      "sort_key = excluded.sort_key, sort_key_alt = excluded.sort_key_alt, picture_url = excluded.picture_url, "
      "file_as = excluded.file_as, has_phone = excluded.has_phone, has_email = excluded.has_email, "
      "categories = CASE WHEN ?21 THEN raw_contacts.categories ELSE excluded.categories END, "
      "vcard_data = excluded.vcard_data, "
      "last_known_etag = CASE WHEN excluded.dirty = 1 THEN COALESCE(raw_contacts.etag, raw_contacts.last_known_etag) "
      "ELSE NULL END, "
      "dirty = excluded.dirty, deleted = 0, updated_at = excluded.updated_at, "
      "push_status = CASE WHEN excluded.dirty = 0 AND " + gone + " THEN NULL ELSE raw_contacts.push_status END, "
      "push_refused_status = CASE WHEN excluded.dirty = 0 AND " + gone + " THEN NULL ELSE "
      "raw_contacts.push_refused_status END, "
      // A read of the server's copy replaces an out-of-date one.
      "out_of_date = CASE WHEN excluded.dirty = 1 THEN raw_contacts.out_of_date ELSE 0 END "
      "WHERE excluded.dirty = 1 OR (raw_contacts.dirty = 0 AND (?22 IS NULL OR raw_contacts.updated_at < ?22)) OR "
      "(raw_contacts.deleted = 0 AND ("
      "(raw_contacts.etag IS NOT NULL AND excluded.etag IS NOT NULL AND raw_contacts.etag = excluded.etag) OR "
      "(raw_contacts.vcard_data IS NOT NULL AND excluded.vcard_data IS NOT NULL AND "
      "raw_contacts.vcard_data = excluded.vcard_data))) OR "
      "(excluded.dirty = 0 AND " + gone + " AND (?22 IS NULL OR COALESCE(raw_contacts.last_push_at, '') < ?22))";
  return sql;
}

}  // namespace

// The upsert and the version checks compare these times as text, so the format must stay the same
// and must sort in order of time.
std::string now_text() { return config::rfc3339::now_utc(false, 6); }

Result<std::vector<models::AddressBook>> list_address_books(PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  // BINARY sorts by bytes: 'Work' comes before 'home'.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT id, account_id, name, ctag, url, is_sync, is_shared, is_default, folder_type, created_at, updated_at "
      "FROM address_books WHERE account_id = ? ORDER BY name COLLATE BINARY"});
  if (!stmt) co_return failed(stmt.error());
  stmt->bind_all(account_id);
  std::vector<models::AddressBook> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return failed(row.error());
    if (!*row) break;
    out.push_back(read_book(*stmt));
  }
  co_return out;
}

// A book is known by its account and URL. One already stored keeps its id, its ctag and its
// is_sync switch, so saving the server's list again does not undo a book the user turned off. A
// new one starts switched on and without a ctag.
Result<std::string> save_address_book_meta(PoolHandle pool, std::string account_id, std::string url, std::string name,
                                           bool is_shared, bool is_default, Opt folder_type) {
  const std::string now = now_text();
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto stmt = conn->get().prepare(db::Cached{"SELECT id FROM address_books WHERE account_id = ? AND url = ?"});
  if (!stmt) co_return failed(stmt.error());
  stmt->bind_all(account_id, url);
  auto row = stmt->step();
  if (!row) co_return failed(row.error());
  if (*row) {
    std::string id = stmt->column_text(0);
    // The id is copied out first, since the row goes with the statement. Dropping the statement
    // ends the read before the same connection writes.
    stmt = {};
    auto done = db::execute(conn->get(),
                            db::Cached{"UPDATE address_books SET name = ?, is_shared = ?, is_default = ?, "
                                       "folder_type = ?, updated_at = ? WHERE id = ?"},
                            name, is_shared, is_default, folder_type, now, id);
    if (!done) co_return failed(done.error());
    co_return id;
  }
  stmt = {};
  // No stored book has this URL, so a fresh id is made; the answer is the book's id on both paths.
  std::string id = account::new_uuid_v4();
  auto done = db::execute(conn->get(),
                          db::Cached{"INSERT INTO address_books (id, account_id, name, ctag, url, is_sync, is_shared, "
                                     "is_default, folder_type, created_at, updated_at) "
                                     "VALUES (?, ?, ?, NULL, ?, 1, ?, ?, ?, ?, ?)"},
                          id, account_id, name, url, is_shared, is_default, folder_type, now, now);
  if (!done) co_return failed(done.error());
  co_return id;
}

// Three answers: an error, an empty optional for an unknown book, or the switch itself. A caller
// must not read the empty one as switched off.
Result<std::optional<bool>> get_address_book_sync(PoolHandle pool, std::string address_book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto value = db::query_int(conn->get(), db::Cached{"SELECT is_sync FROM address_books WHERE id = ?"}, address_book_id);
  if (!value) co_return failed(value.error());
  if (!*value) co_return std::optional<bool>{};
  co_return std::optional<bool>{**value != 0};
}

// Answers with the account that owns the book, so the caller need not look it up.
Result<Opt> set_address_book_sync(PoolHandle pool, std::string address_book_id, bool enabled) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto changed = db::execute(conn->get(), db::Cached{"UPDATE address_books SET is_sync = ?, updated_at = ? WHERE id = ?"},
                             enabled ? 1 : 0, now_text(), address_book_id);
  if (!changed) co_return failed(changed.error());
  // SQLite counts the rows matched, even when the value was the same already, so 0 means that no
  // such book exists.
  if (*changed == 0) co_return std::unexpected("error.contacts.address_book_not_found: " + address_book_id);
  auto owners = db::query_texts(conn->get(), db::Cached{"SELECT account_id FROM address_books WHERE id = ?"}, address_book_id);
  // The switch is stored by now; a failed lookup of the owner gives an empty answer rather than an
  // error that would report the change as failed.
  if (!owners || owners->empty()) co_return Opt{};
  co_return Opt{owners->front()};
}

// An unknown URL is an empty answer, not an error.
Result<Opt> find_address_book_id_by_url(PoolHandle pool, std::string account_id, std::string url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto ids = db::query_texts(conn->get(), db::Cached{"SELECT id FROM address_books WHERE account_id = ? AND url = ?"},
                             account_id, url);
  if (!ids) co_return failed(ids.error());
  if (ids->empty()) co_return Opt{};
  co_return Opt{ids->front()};
}

// An empty ctag is stored as null. An unknown book id changes nothing and still succeeds.
Result<void> update_address_book_ctag(PoolHandle pool, std::string address_book_id, Opt ctag) {
  auto done = co_await run_one(pool, "UPDATE address_books SET ctag = ?, updated_at = ? WHERE id = ?", ctag, now_text(),
                               address_book_id);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

// Success does not mean that the card was written: the row count is dropped here, so a stored row
// that held its ground looks the same. A caller that must know uses insert_raw_contact_on.
Result<void> insert_raw_contact_with(PoolHandle pool, PulledContact c) {
  const std::string now = now_text();
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto done = insert_raw_contact_on(conn->get(), c, now);
  if (!done) co_return failed(done.error());
  co_return Done{};
}

// Answers 1 when the card was inserted or replaced the stored row, and 0 when the stored row was
// kept. The time comes from the caller, so a batch can give its rows the same one.
db::DbResult<std::int64_t> insert_raw_contact_on(db::Connection& conn, const PulledContact& c, const std::string& now) {
  // The order is that of ?1 to ?22 in pulled_upsert_sql; a member moved here lands in another
  // column without an error from SQLite.
  auto done = db::execute(conn, db::Cached{pulled_upsert_sql()}, c.id, c.address_book_id, c.account_id, c.uid,
                          c.server_id, c.etag, c.url, c.display_name, c.display_name_alt, c.sort_key, c.sort_key_alt,
                          c.picture_url, c.file_as, c.has_phone, c.has_email, c.starred, c.categories, c.vcard_data,
                          c.dirty, now, c.keep_local_categories, c.read_at);
  if (!done) return std::unexpected(done.error());
  return *done;
}

// Rows marked deleted are found too. After an upsert this gives the id the row really has, which
// differs from the incoming one when the UID was already stored.
Result<Opt> get_raw_contact_id_by_uid(PoolHandle pool, std::string address_book_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto ids = db::query_texts(conn->get(),
                             db::Cached{"SELECT id FROM raw_contacts WHERE address_book_id = ? AND uid = ?"},
                             address_book_id, uid);
  if (!ids) co_return failed(ids.error());
  if (ids->empty()) co_return Opt{};
  co_return Opt{ids->front()};
}

// Empty both for an unknown contact and for one without a stored card.
Result<Opt> get_raw_contact_vcard(PoolHandle pool, std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto texts = db::query_texts(
      conn->get(), db::Cached{"SELECT vcard_data FROM raw_contacts WHERE id = ? AND vcard_data IS NOT NULL"},
      contact_id);
  if (!texts) co_return failed(texts.error());
  if (texts->empty()) co_return Opt{};
  co_return Opt{texts->front()};
}

// The old rows go and the new ones come in one transaction, so no reader sees the contact half
// filled. An empty list leaves the contact with no data rows.
Result<void> replace_data_rows(PoolHandle pool, std::string contact_id, std::vector<fields::DataRow> rows) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  // BEGIN runs while the connection is still the local handle; the transaction object then takes
  // the handle over, and conn must not be used after that.
  if (auto begun = conn->get().exec("BEGIN"); !begun) co_return failed(begun.error());
  db::pool::Transaction tx(std::move(*conn));
  auto cleared = db::execute(tx.conn(), db::Cached{"DELETE FROM raw_contacts_data WHERE raw_contact_id = ?"},
                             contact_id);
  if (!cleared) co_return failed(cleared.error());
  for (const auto& row : rows) {
    auto stmt = tx.conn().prepare(db::Cached{
        "INSERT INTO raw_contacts_data (raw_contact_id, mime_type, data1, data2, data3, data4, data5, data6, data7, "
        "data8, data9, data10, data11, data12, data13, data14, data15) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"});
    if (!stmt) co_return failed(stmt.error());
    stmt->bind(1, contact_id).bind(2, row.mime_type);
    // Parameters 1 and 2 are taken, so data[0] goes to parameter 3, which is data1, and data[14]
    // to parameter 17, which is data15.
    for (int i = 0; i < 15; ++i) stmt->bind(3 + i, row.data[static_cast<std::size_t>(i)]);
    auto ran = stmt->run();
    if (!ran) co_return failed(ran.error());
  }
  if (auto done = tx.commit(); !done) co_return failed(done.error());
  co_return Done{};
}

// Removes the search row and then its key. The key lookup is what makes this cheap, since finding
// the row by raw_contact_id would read the whole search table.
db::DbResult<void> delete_fts_row(db::Connection& conn, const std::string& contact_id) {
  auto key = db::query_int(conn, db::Cached{"SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = ?"},
                           contact_id);
  if (!key) return std::unexpected(key.error());
  // No key means that the contact was never indexed or is already removed, so a repeated call
  // succeeds.
  if (!*key) return {};
  auto gone = db::execute(conn, db::Cached{"DELETE FROM contacts_fts WHERE rowid = ?"}, **key);
  if (!gone) return std::unexpected(gone.error());
  auto unkeyed = db::execute(conn, db::Cached{"DELETE FROM contacts_fts_keys WHERE raw_contact_id = ?"}, contact_id);
  if (!unkeyed) return std::unexpected(unkeyed.error());
  return {};
}

// For a contact that has no search row. Called over a live one, it would point the key at the new
// row and leave the old row behind, found by searches and reached by no key.
db::DbResult<void> insert_fts_row(db::Connection& conn, const std::string& contact_id, const FtsTexts& t) {
  auto added = db::execute(conn,
                           db::Cached{"INSERT INTO contacts_fts (raw_contact_id, name, email, phone, organization, "
                                      "content) VALUES (?, ?, ?, ?, ?, ?)"},
                           contact_id, t.name, t.email, t.phone, t.organization, t.content);
  if (!added) return std::unexpected(added.error());
  // last_insert_rowid() belongs to the connection and names its latest insert, so no other insert
  // may come between the two statements. OR REPLACE overwrites a key whose search row is gone.
  auto keyed = db::execute(conn,
                           db::Cached{"INSERT OR REPLACE INTO contacts_fts_keys (raw_contact_id, fts_rowid) "
                                      "VALUES (?, last_insert_rowid())"},
                           contact_id);
  if (!keyed) return std::unexpected(keyed.error());
  return {};
}

// Rewrites the row in place when it can, so its rowid and its key stay as they are.
db::DbResult<void> replace_fts_row(db::Connection& conn, const std::string& contact_id, const FtsTexts& t) {
  auto key = db::query_int(conn, db::Cached{"SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = ?"},
                           contact_id);
  if (!key) return std::unexpected(key.error());
  if (*key) {
    auto rewritten = db::execute(conn,
                                 db::Cached{"UPDATE contacts_fts SET raw_contact_id = ?, name = ?, email = ?, phone = ?, "
                                            "organization = ?, content = ? WHERE rowid = ?"},
                                 contact_id, t.name, t.email, t.phone, t.organization, t.content, **key);
    if (!rewritten) return std::unexpected(rewritten.error());
    if (*rewritten > 0) return {};
  }
  // No key yet, or a key whose row is gone: a new row, keyed.
  return insert_fts_row(conn, contact_id, t);
}

// The batch form of replace_fts_row. The keys of new rows are held back until the search rows are
// written, because a write to another table in between would make the search index write out its
// memory each time. The caller's transaction must cover the whole call, or a failure could leave
// search rows without keys.
db::DbResult<void> replace_fts_rows(db::Connection& conn, const std::vector<FtsEntry>& entries) {
  std::unordered_map<std::string_view, std::size_t> last;
  // The last entry for a contact wins: with A, B, A the map holds 2 for A, so entry 0 is skipped
  // below. The views point into entries, which outlives the map.
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].contact_id] = i;
  // Pointers to the ids inside entries, which stay in place for the whole call.
  std::vector<std::pair<const std::string*, std::int64_t>> new_keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [contact_id, t] = entries[i];
    if (last[contact_id] != i) continue;
    auto key = db::query_int(conn, db::Cached{"SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = ?"},
                             contact_id);
    if (!key) return std::unexpected(key.error());
    if (*key) {
      auto rewritten = db::execute(conn,
                                   db::Cached{"UPDATE contacts_fts SET raw_contact_id = ?, name = ?, email = ?, "
                                              "phone = ?, organization = ?, content = ? WHERE rowid = ?"},
                                   contact_id, t.name, t.email, t.phone, t.organization, t.content, **key);
      if (!rewritten) return std::unexpected(rewritten.error());
      // No row changed means that the key points at a row that is gone; the entry then falls
      // through to the insert and gets a new key.
      if (*rewritten > 0) continue;
    }
    auto added = db::execute(conn,
                             db::Cached{"INSERT INTO contacts_fts (raw_contact_id, name, email, phone, organization, "
                                        "content) VALUES (?, ?, ?, ?, ?, ?)"},
                             contact_id, t.name, t.email, t.phone, t.organization, t.content);
    if (!added) return std::unexpected(added.error());
    // Read at once, since the next insert replaces the value.
    auto rowid = db::query_int(conn, db::Cached{"SELECT last_insert_rowid()"});
    if (!rowid) return std::unexpected(rowid.error());
    new_keys.emplace_back(&contact_id, rowid->value_or(0));
  }
  // Second pass, after the last search row: the keys go in together.
  for (const auto& [contact_id, rowid] : new_keys) {
    auto keyed = db::execute(conn,
                             db::Cached{"INSERT OR REPLACE INTO contacts_fts_keys (raw_contact_id, fts_rowid) "
                                        "VALUES (?, ?)"},
                             *contact_id, rowid);
    if (!keyed) return std::unexpected(keyed.error());
  }
  return {};
}

// Changes the name alone and leaves the other indexed texts. A contact without a search row stays
// without one.
db::DbResult<void> rename_fts_row(db::Connection& conn, const std::string& contact_id, const std::string& name) {
  auto key = db::query_int(conn, db::Cached{"SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = ?"},
                           contact_id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return {};
  // An update answer mostly echoes the name the local edit already indexed; rewriting the search row then would
  // only cost its index a new segment.
  auto current = db::query_texts(conn, db::Cached{"SELECT name FROM contacts_fts WHERE rowid = ?"}, **key);
  if (!current) return std::unexpected(current.error());
  if (current->size() == 1 && current->front() == name) return {};
  auto renamed = db::execute(conn, db::Cached{"UPDATE contacts_fts SET name = ? WHERE rowid = ?"}, name, **key);
  if (!renamed) return std::unexpected(renamed.error());
  return {};
}

// The batch form of rename_fts_row, with the names taken from the contact rows themselves, so
// those must be written first. All reads finish before the first write. Contacts without a name, a
// key or a search row are passed over.
db::DbResult<void> rename_fts_rows_to_row_names(db::Connection& conn, const std::vector<std::string>& contact_ids) {
  // Each contact's search row by its key, with the name it holds: a name the row already has costs no write.
  auto read = conn.prepare(db::Cached{"SELECT k.fts_rowid, r.display_name FROM raw_contacts r JOIN contacts_fts_keys "
                                      "k ON k.raw_contact_id = r.id JOIN contacts_fts f ON f.rowid = k.fts_rowid "
                                      "WHERE r.id = ? AND r.display_name IS NOT NULL AND f.name IS NOT r.display_name"});
  if (!read) return std::unexpected(read.error());
  std::vector<std::pair<std::int64_t, std::string>> renames;
  for (const auto& id : contact_ids) {
    read->bind_all(id);
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (*row) renames.emplace_back(read->column_int(0), read->column_text(1));
    // The one prepared statement serves all ids and must be reset before it is bound again.
    if (auto reset = read->reset(); !reset) return std::unexpected(reset.error());
  }
  // In the search table's own order: a row before the last one written makes the index write out what it holds
  // in memory, which in another order cost a segment per rename again.
  std::sort(renames.begin(), renames.end());
  // An id given twice yields the same rowid twice, side by side after the sort: rowids 7, 3, 7
  // become 3, 7.
  renames.erase(std::unique(renames.begin(), renames.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                renames.end());
  auto write = conn.prepare(db::Cached{"UPDATE contacts_fts SET name = ? WHERE rowid = ?"});
  if (!write) return std::unexpected(write.error());
  for (const auto& [rowid, name] : renames) {
    write->bind_all(name, rowid);
    auto renamed = write->run();
    if (!renamed) return std::unexpected(renamed.error());
    if (auto reset = write->reset(); !reset) return std::unexpected(reset.error());
  }
  return {};
}

// Must run while the book's contact rows still exist, since the join finds the rowids through
// them. The keys are not touched here. Answers the number of search rows removed.
db::DbResult<std::int64_t> delete_book_fts_rows(db::Connection& conn, const std::string& book_id) {
  auto stmt = conn.prepare(db::Cached{"SELECT k.fts_rowid FROM raw_contacts r JOIN contacts_fts_keys k ON "
                                      "k.raw_contact_id = r.id WHERE r.address_book_id = ?"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(book_id);
  // The rowids are collected first, so the deletes do not run while the read is still open.
  std::vector<std::int64_t> rowids;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rowids.push_back(stmt->column_int(0));
  }
  // Only search rows go here, one after another: a write to another table between them would make the search
  // index write out what it holds in memory each time.
  std::int64_t removed = 0;
  for (const auto rowid : rowids) {
    auto gone = db::execute(conn, db::Cached{"DELETE FROM contacts_fts WHERE rowid = ?"}, rowid);
    if (!gone) return std::unexpected(gone.error());
    removed += *gone;
  }
  return removed;
}

// One contact in a transaction of its own; a caller already inside one uses replace_fts_row.
Result<void> update_fts(PoolHandle pool, std::string contact_id, FtsTexts texts) {
  // Immediate, because the work begins with a read of the key: a plain transaction would have to
  // turn its read lock into a write lock midway, which SQLite refuses when another connection has
  // written since.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return failed(tx.error());
  if (auto replaced = replace_fts_row(tx->conn(), contact_id, texts); !replaced) co_return failed(replaced.error());
  if (auto done = tx->commit(); !done) co_return failed(done.error());
  co_return Done{};
}

// A contact has at most one photo row; a second photo replaces bytes, type and orientation
// together, so no value of the old photo stays behind.
Result<void> upsert_contact_photo(PoolHandle pool, std::string contact_id, std::string bytes, Opt mime,
                                  std::optional<std::int64_t> exif_orientation) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "INSERT INTO contact_photos (raw_contact_id, bytes, mime_type, exif_orientation) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(raw_contact_id) DO UPDATE SET bytes = excluded.bytes, mime_type = excluded.mime_type, "
      "exif_orientation = excluded.exif_orientation"});
  if (!stmt) co_return failed(stmt.error());
  // Bound as a blob, because photo bytes are no text and may hold zeros.
  stmt->bind(1, contact_id).bind(2, db::Blob{bytes}).bind(3, mime);
  if (exif_orientation) {
    stmt->bind(4, *exif_orientation);
  } else {
    // An unknown orientation is stored as null and also clears the one of a former photo.
    stmt->bind(4, db::Null{});
  }
  auto ran = stmt->run();
  if (!ran) co_return failed(ran.error());
  co_return Done{};
}

// Succeeds as well when there was no photo.
Result<void> delete_contact_photo(PoolHandle pool, std::string contact_id) {
  auto done = co_await run_one(pool, "DELETE FROM contact_photos WHERE raw_contact_id = ?", contact_id);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

// Gives the raw bytes and the stored type; the empty optional means that the contact has no photo,
// while the type alone may be missing.
Result<std::optional<std::pair<std::string, Opt>>> get_contact_photo(PoolHandle pool, std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto stmt = conn->get().prepare(db::Cached{"SELECT bytes, mime_type FROM contact_photos WHERE raw_contact_id = ?"});
  if (!stmt) co_return failed(stmt.error());
  stmt->bind_all(contact_id);
  auto row = stmt->step();
  if (!row) co_return failed(row.error());
  if (!*row) co_return std::optional<std::pair<std::string, Opt>>{};
  co_return std::optional<std::pair<std::string, Opt>>{std::pair{stmt->column_text(0), stmt->column_optional_text(1)}};
}

// Finds the one contact to show for an address. Several may hold it: the preferred account comes
// first, then a starred contact, then the one changed last. Deleted contacts and books that are
// not synchronised do not count.
Result<std::optional<models::ContactLite>> find_by_email_case_insensitive(PoolHandle pool, std::string email,
                                                                          Opt preferred_account_id) {
  const auto trimmed = mime_parser::mail::trim_unicode_ws(email);
  // Blank input ends here, before a connection is taken from the pool.
  if (trimmed.empty()) {
    logging::trace(kTarget, "[profile-photo][contacts::find_by_email] empty input → None");
    co_return std::optional<models::ContactLite>{};
  }
  const std::string normalized = mime_parser::mail::unicode_lower(trimmed);
  logging::trace(kTarget, "[profile-photo][contacts::find_by_email] input={:?} normalized={:?} preferred={:?}", email,
                 normalized, preferred_account_id.value_or(""));
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  // The index on the lowered address answers the match; only the few matching rows are ordered.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT r.id, r.display_name, r.picture_url, p.bytes, p.mime_type, p.raw_contact_id IS NOT NULL "
      "FROM raw_contacts_data d "
      "JOIN raw_contacts r ON r.id = d.raw_contact_id AND r.deleted = 0 "
      "JOIN address_books b ON b.id = r.address_book_id AND b.is_sync = 1 "
      "LEFT JOIN contact_photos p ON p.raw_contact_id = r.id "
      "WHERE d.mime_type = 'email' AND lower(d.data1) = ?1 "
      "ORDER BY CASE WHEN r.account_id = ?2 THEN 0 ELSE 1 END, r.starred DESC, r.updated_at DESC LIMIT 1"});
  if (!stmt) co_return failed(stmt.error());
  // Without a preferred account the comparison is with null and true for no row, so the star and
  // the time decide.
  stmt->bind(1, normalized).bind(2, preferred_account_id);
  auto row = stmt->step();
  if (!row) co_return failed(row.error());
  if (*row) {
    models::ContactLite lite;
    lite.id = stmt->column_text(0);
    lite.display_name = stmt->column_optional_text(1);
    lite.picture_url = stmt->column_optional_text(2);
    // Column 5 tells whether the LEFT JOIN found a photo row; without one, columns 3 and 4 are
    // null and the photo fields stay empty.
    if (stmt->column_int(5) != 0) {
      lite.photo_base64 = db::encryption::encode_base64(stmt->column_text(3), true);
      lite.photo_mime = stmt->column_optional_text(4);
    }
    logging::debug(kTarget, "[contacts::find_by_email] HIT id={} name={:?} picture_url={:?} photo_b64_len={}", lite.id,
                   lite.display_name.value_or(""), lite.picture_url.value_or(""),
                   lite.photo_base64 ? lite.photo_base64->size() : 0);
    co_return std::optional<models::ContactLite>{std::move(lite)};
  }
  // Ends the search before the connection is used for the count below.
  stmt = {};
  // The count walks every address row: only for the trace line that shows it, so that a name resolution of
  // fifty unknown addresses does not count 100,000 rows fifty times.
  if (logging::enabled(logging::Level::trace, kTarget)) {
    auto count = db::query_int(conn->get(), db::Cached{"SELECT COUNT(*) FROM raw_contacts_data WHERE mime_type = 'email'"});
    // A failed count shows as -1 in the log and does not turn the miss into an error.
    const std::int64_t total = count && *count ? **count : -1;
    logging::trace(kTarget, "[contacts::find_by_email] MISS normalized={:?} email_rows={}", normalized, total);
  }
  co_return std::optional<models::ContactLite>{};
}

// The pairs are resource name first, display name second, sorted without regard to the case of
// ASCII letters.
Result<std::vector<std::pair<std::string, std::string>>> list_contact_groups_by_account(PoolHandle pool,
                                                                                       std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT resource_name, name FROM contact_groups WHERE account_id = ? ORDER BY name COLLATE NOCASE ASC"});
  if (!stmt) co_return failed(stmt.error());
  stmt->bind_all(account_id);
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return failed(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  co_return out;
}

// NOCASE folds ASCII letters and no others: 'work' finds 'Work', but 'äpfel' does not find
// 'Äpfel'.
Result<Opt> find_contact_group_by_name(PoolHandle pool, std::string account_id, std::string name) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto found = db::query_texts(
      conn->get(),
      db::Cached{"SELECT resource_name FROM contact_groups WHERE account_id = ? AND name = ? COLLATE NOCASE LIMIT 1"},
      account_id, name);
  if (!found) co_return failed(found.error());
  if (found->empty()) co_return Opt{};
  co_return Opt{found->front()};
}

// Compares two counts of distinct names, so repeats do no harm: for a, a, b both sides are 2 when
// the account has both labels, and 1 against 2 when b is unknown.
Result<bool> contact_groups_belong_to_account(PoolHandle pool, std::string account_id,
                                              std::vector<std::string> resource_names) {
  // An empty list names nothing foreign, so it passes without a read.
  if (resource_names.empty()) co_return true;
  // The list travels as one JSON array, so that its length never meets the limit on bound parameters.
  const std::string array = nlohmann::json(resource_names).dump();
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto known = db::query_int(conn->get(),
                             db::Cached{"SELECT COUNT(DISTINCT resource_name) FROM contact_groups WHERE account_id = ? "
                                        "AND resource_name IN (SELECT value FROM json_each(?))"},
                             account_id, array);
  if (!known) co_return failed(known.error());
  std::set<std::string> distinct(resource_names.begin(), resource_names.end());
  co_return known->value_or(0) == static_cast<std::int64_t>(distinct.size());
}

// The version text that the claims and the ETag adoption below expect back. Rows marked deleted
// answer too.
Result<Opt> get_contact_updated_at(PoolHandle pool, std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto found = db::query_texts(conn->get(), db::Cached{"SELECT updated_at FROM raw_contacts WHERE id = ?"}, contact_id);
  if (!found) co_return failed(found.error());
  if (found->empty()) co_return Opt{};
  co_return Opt{found->front()};
}

// Marks a push as under way without counting it; mark_push_attempt_contact does the same and
// raises push_attempts. Neither touches updated_at, so the version a push was sent with still
// matches afterwards.
Result<void> mark_push_inflight_contact(PoolHandle pool, std::string contact_id) {
  auto done = co_await run_one(pool, "UPDATE raw_contacts SET push_status = 'pending', last_push_at = ? WHERE id = ?",
                               now_text(), contact_id);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

Result<void> mark_push_attempt_contact(PoolHandle pool, std::string contact_id) {
  // The counter is raised inside the statement, so two attempts at the same time cannot lose one.
  auto done = co_await run_one(pool,
                               "UPDATE raw_contacts SET push_status = 'pending', push_attempts = push_attempts + 1, "
                               "last_push_at = ? WHERE id = ?",
                               now_text(), contact_id);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

// Names the contact row as the target and hands the verdict, the version that was sent and the
// time to verdict_rows::apply, whose answer is passed on as it is.
Result<caldav::verdict_rows::Applied> record_push_outcome(PoolHandle pool, std::string contact_id,
                                                          caldav::push_machine::Verdict verdict, Opt sent_version) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, contact_id, {}};
  caldav::verdict_rows::ReadRows read{{}, std::move(sent_version)};
  auto applied = co_await caldav::verdict_rows::apply(pool, key, verdict, std::move(read), now_text());
  if (!applied) co_return std::unexpected(applied.error());
  co_return *applied;
}

// Settles a conflict in the server's favour on the caller's connection. False means that the row
// was not claimed, and the address book is then left alone.
std::expected<bool, std::string> claim_server_wins_update_on(db::Connection& conn, const std::string& contact_id,
                                                             const std::string& expected_updated_at,
                                                             const std::optional<std::string>& copy_etag) {
  const caldav::push_machine::Verdict verdict{caldav::push_machine::Verdict::Kind::server_won, copy_etag};
  auto claimed = caldav::verdict_rows::apply_to_row_on(conn, caldav::unanswered_put::Rows::contact, contact_id,
                                                       expected_updated_at, verdict);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return false;
  // A ctag stands for the state of the whole book. With the stored one gone, the book cannot pass
  // for unchanged, and so the server's copy of this contact is not skipped. The two updates belong
  // in one transaction of the caller.
  auto cleared = db::execute(conn,
                             "UPDATE address_books SET ctag = NULL, updated_at = ? WHERE id = "
                             "(SELECT address_book_id FROM raw_contacts WHERE id = ?)",
                             now_text(), contact_id);
  if (!cleared) return std::unexpected(cleared.error().text());
  return true;
}

// The same claim for a caller without a connection; copy_etag keeps its default.
Result<bool> claim_server_wins_update(PoolHandle pool, std::string contact_id, std::string expected_updated_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto claimed = claim_server_wins_update_on(conn->get(), contact_id, expected_updated_at);
  if (!claimed) co_return std::unexpected(claimed.error());
  co_return *claimed;
}

// The server no longer has the contact, so the row is marked deleted and clean, with nothing left
// to push. IS also matches null with null, so an empty expected version fits a row without one.
// False means that the row was edited since, is already deleted or does not exist.
Result<bool> claim_server_wins_delete(PoolHandle pool, std::string contact_id, Opt expected_updated_at) {
  auto done = co_await run_one(pool,
                               "UPDATE raw_contacts SET deleted = 1, dirty = 0 WHERE id = ? AND deleted = 0 AND "
                               "updated_at IS ?",
                               contact_id, expected_updated_at);
  if (!done) co_return std::unexpected(done.error());
  co_return *done > 0;
}

// Takes the push mark and its time off the listed contacts, all of them or none. Ids that are not
// stored are passed over.
Result<void> clear_gmail_create_unknown(PoolHandle pool, std::vector<std::string> contact_ids) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  if (auto begun = conn->get().exec("BEGIN"); !begun) co_return failed(begun.error());
  db::pool::Transaction tx(std::move(*conn));
  for (const auto& id : contact_ids) {
    auto done = db::execute(tx.conn(),
                            db::Cached{"UPDATE raw_contacts SET last_push_at = NULL, push_status = NULL WHERE id = ?"},
                            id);
    if (!done) co_return failed(done.error());
  }
  if (auto done = tx.commit(); !done) co_return failed(done.error());
  co_return Done{};
}

// Takes over the ETag for a contact the server has just accepted. The row must still be the
// version that was sent, live, dirty and without an ETag. If the user edits it while the push
// runs, updated_at differs, no row changes and the answer is false: the newer edit stays dirty.
Result<bool> adopt_server_etag_if_unchanged(PoolHandle pool, std::string contact_id, Opt generation, std::string etag,
                                            Opt display_name) {
  auto done = co_await run_one(pool,
                               "UPDATE raw_contacts SET etag = ?, dirty = 0, display_name = COALESCE(?, display_name), "
                               "sort_key = COALESCE(?, sort_key) WHERE id = ? AND updated_at IS ? AND deleted = 0 AND "
                               "dirty = 1 AND etag IS NULL",
                               etag, display_name, display_name, contact_id, generation);
  if (!done) co_return std::unexpected(done.error());
  if (*done == 0) co_return false;
  if (display_name) {
    // By the search row's key, as every other writer of it: matching raw_contact_id would read the whole table.
    auto conn = co_await pool->acquire();
    // The contact row is already stored, so a failure from here on is logged and the answer stays
    // true; the search row then keeps its former name.
    db::DbResult<void> named = std::unexpected(db::DbError{});
    if (conn) named = rename_fts_row(conn->get(), contact_id, *display_name);
    else named = std::unexpected(conn.error());
    if (!named) {
      logging::error(kTarget, "[contacts] adopt_server_etag_if_unchanged FTS name 갱신 실패 id={}: {}", contact_id,
                     named.error().text());
    }
  }
  co_return true;
}

// A counter rather than a flag: a photo changed again after the value was read moves it on, say
// from 1 to 2, so the later change can be told from the earlier.
Result<void> bump_photo_dirty(PoolHandle pool, std::string contact_id) {
  auto done = co_await run_one(pool, "UPDATE raw_contacts SET photo_dirty = photo_dirty + 1 WHERE id = ?", contact_id);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

// The live contacts of one book with the category text they hold now, in no promised order.
Result<std::vector<ReconcileRow>> list_contacts_for_category_reconcile(PoolHandle pool, std::string address_book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error());
  auto stmt = conn->get().prepare(
      db::Cached{"SELECT id, uid, categories FROM raw_contacts WHERE address_book_id = ? AND deleted = 0"});
  if (!stmt) co_return failed(stmt.error());
  stmt->bind_all(address_book_id);
  std::vector<ReconcileRow> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return failed(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)});
  }
  co_return out;
}

// IS NOT compares null as a value: null over null changes nothing and answers false, null over
// 'Work' clears it and answers true. Neither dirty nor updated_at is touched, so a derived change
// does not pass for a local edit and is not pushed.
Result<bool> set_derived_categories(PoolHandle pool, std::string contact_id, Opt categories) {
  auto done = co_await run_one(pool, "UPDATE raw_contacts SET categories = ?1 WHERE id = ?2 AND categories IS NOT ?1",
                               categories, contact_id);
  if (!done) co_return std::unexpected(done.error());
  co_return *done > 0;
}

}  // namespace brimlet::contacts::storage

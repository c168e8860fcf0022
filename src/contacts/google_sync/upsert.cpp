/*
 * Writes one mapped server contact into the row, its data rows and its search entry, or removes a
 * contact together with its search entry. The functions taking a connection run in the caller's
 * transaction and do not commit; upsert_contact wraps the same steps in a transaction of its own.
 * A local edit not yet settled is protected by the conflict clause, and that refusal travels up as
 * an empty id, then as false.
 */
#include "account/ids.h"
#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"

namespace brimlet::contacts::google_sync {

// Returns the id of the written row, or an empty optional if the conflict clause kept the local
// one. On a conflict RETURNING gives the existing row's id, not the newly generated one, so the
// data rows below attach to the right contact.
db::DbResult<std::optional<std::string>> upsert_row_on(db::Connection& conn, const std::string& book_id,
                                                       const std::string& account_id, const MappedContact& m) {
  const std::string now = people_now();
  // A clean row (a clean tombstone included) takes the server copy; a dirty one only when it is the echo of its
  // own push (the same etag). Starred and categories stay: labels reach categories through the group step.
  auto stmt = conn.prepare(db::Cached{
      "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, server_id, etag, url, display_name, "
      "display_name_alt, sort_key, sort_key_alt, picture_url, file_as, has_phone, has_email, starred, categories, "
      "vcard_data, dirty, deleted, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, NULL, NULL, NULL, ?8, NULL, ?9, ?10, 0, NULL, NULL, 0, 0, ?11, ?11) "
      "ON CONFLICT(address_book_id, uid) DO UPDATE SET server_id = NULL, etag = excluded.etag, url = excluded.url, "
      "display_name = excluded.display_name, display_name_alt = NULL, sort_key = NULL, sort_key_alt = NULL, "
      "picture_url = excluded.picture_url, file_as = NULL, has_phone = excluded.has_phone, "
      "has_email = excluded.has_email, vcard_data = NULL, last_known_etag = NULL, dirty = 0, deleted = 0, "
      "updated_at = excluded.updated_at "
      "WHERE raw_contacts.dirty = 0 OR (raw_contacts.deleted = 0 AND raw_contacts.etag IS NOT NULL AND "
      "excluded.etag IS NOT NULL AND raw_contacts.etag = excluded.etag) "
      "RETURNING id"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(account::new_ordered_id(), book_id, account_id, m.uid, m.etag, m.url, m.display_name, m.picture_url,
                 m.has_phone, m.has_email, now);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  std::string id = stmt->column_text(0);
  // Steps once more to bring the statement to its end before other writes follow on this
  // connection.
  auto rest = stmt->step();
  if (!rest) return std::unexpected(rest.error());
  // The data rows are replaced as a whole, so a phone number removed on the server also disappears
  // here.
  auto cleared = db::execute(conn, db::Cached{"DELETE FROM raw_contacts_data WHERE raw_contact_id = ?"}, id);
  if (!cleared) return std::unexpected(cleared.error());
  auto rows = provider::insert_data_rows(conn, id, m.fields);
  if (!rows) return std::unexpected(db::DbError::from_sqlite(1, rows.error()));
  return std::optional<std::string>(std::move(id));
}

db::DbResult<bool> upsert_on(db::Connection& conn, const std::string& book_id, const std::string& account_id,
                             const MappedContact& m) {
  auto written = upsert_row_on(conn, book_id, account_id, m);
  if (!written) return std::unexpected(written.error());
  // A kept row must keep its search entry as well, so the index is not touched.
  if (!*written) return false;
  auto fts = provider::upsert_fts(conn, **written, m.display_name, m.fields);
  if (!fts) return std::unexpected(db::DbError::from_sqlite(1, fts.error()));
  return true;
}

db::DbResult<void> hard_delete_on(db::Connection& conn, const std::string& contact_id) {
  auto gone = storage::delete_fts_row(conn, contact_id);
  if (!gone) return std::unexpected(gone.error());
  auto done = db::execute(conn, db::Cached{"DELETE FROM raw_contacts WHERE id = ?"}, contact_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A contact whose local row was kept is still a success here: the false from upsert_on is not
// passed on.
asio::awaitable<GResult<void>> upsert_contact(db::pool::PoolHandle pool, std::string book_id, std::string account_id,
                                              MappedContact contact) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
  auto written = upsert_on(tx->conn(), book_id, account_id, contact);
  if (!written) co_return std::unexpected(GmailError::local(written.error().text()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(GmailError::local(committed.error().text()));
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync

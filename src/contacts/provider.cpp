/*
 * Stores a contact as one raw_contacts row, one raw_contacts_data row per field and one full-text
 * row, and keeps the three in step. Inserts and updates write the contact row, then its data rows,
 * then the search row, and an error on the way returns before the commit. Both update paths share
 * update_contact_on and differ in whether the stored row must still match a version read earlier.
 * Deleting has a soft form that flags the row and a hard form that removes it. The full read and
 * the list derive the push state from the same columns.
 */
#include "contacts/provider.h"

#include <nlohmann/json.hpp>

#include "contacts/categories.h"
#include "db/encryption.h"
#include "mime_parser/mail/text_util.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::provider";
using Done = std::expected<void, std::string>;

// The database text is appended directly, so a prefix has to end with its own space.
std::unexpected<std::string> keyed(std::string_view prefix, const db::DbError& e) {
  return std::unexpected(std::string(prefix) + e.text());
}

// Stored in the contact row, so that a list can tell who has a phone or an email without reading
// the data rows.
struct Flags {
  bool has_phone = false, has_email = false;
};
// A field counts only when its value is not empty: a Phone with an empty number and an Email with
// an address give has_phone false and has_email true. The empty field still gets its data row from
// insert_data_rows.
Flags flags_of(const std::vector<ContactFieldInput>& fields) {
  Flags f;
  for (const auto& field : fields) {
    if (const auto* p = std::get_if<fields::Phone>(&field); p && !p->number.empty()) f.has_phone = true;
    if (const auto* e = std::get_if<fields::Email>(&field); e && !e->address.empty()) f.has_email = true;
  }
  return f;
}

// A deferred transaction on one pooled connection.
asio::awaitable<std::expected<db::pool::Transaction, std::string>> begin(PoolHandle pool) {
  // The Transaction is built after BEGIN has succeeded and takes the connection over by move.
  // Callers that fail midway return without a commit and send no ROLLBACK of their own, so ending
  // the unfinished work is left to that object.
  auto conn = co_await pool->acquire();
  if (!conn) co_return keyed("error.database.query_failed: transaction begin ", conn.error());
  if (auto begun = conn->get().exec("BEGIN"); !begun) {
    co_return keyed("error.database.query_failed: transaction begin ", begun.error());
  }
  co_return db::pool::Transaction(std::move(*conn));
}

}  // namespace

// Builds the search texts from the same name and fields that go into the rows. For the name "Ann",
// emails "e1" and "e2", no phone and the company "Mill", email is "e1 e2" and content is "Ann e1
// e2 Mill".
storage::FtsTexts build_fts_content(const Opt& display_name, const std::vector<ContactFieldInput>& fields) {
  storage::FtsTexts t;
  t.name = display_name.value_or("");
  bool first_email = true, first_phone = true;
  for (const auto& field : fields) {
    if (const auto* e = std::get_if<fields::Email>(&field)) {
      // The flag marks the position, not whether the text is empty: once one email has been seen,
      // even an empty one, the next is preceded by a space.
      if (!first_email) t.email += ' ';
      t.email += e->address;
      first_email = false;
    } else if (const auto* p = std::get_if<fields::Phone>(&field)) {
      if (!first_phone) t.phone += ' ';
      t.phone += p->number;
      first_phone = false;
    } else if (const auto* o = std::get_if<fields::Organization>(&field); o && o->company) {
      // Assigned, not appended: with several organizations, the last one that has a company is the
      // one searched.
      t.organization = *o->company;
    }
  }
  for (const std::string* part : {&t.name, &t.email, &t.phone, &t.organization}) {
    // Skipping empty parts keeps the joined text free of doubled separators when, say, a contact
    // has a name and a company but no phone.
    if (part->empty()) continue;
    if (!t.content.empty()) t.content += ' ';
    t.content += *part;
  }
  return t;
}

// Adds rows and removes none, so a caller replacing the fields of a contact must delete the old
// rows first. It returns at the first failure with the earlier rows already written, which is why
// it belongs inside the caller's transaction.
std::expected<void, std::string> insert_data_rows(db::Connection& conn, const std::string& contact_id,
                                                  const std::vector<ContactFieldInput>& fields) {
  for (const auto& field : fields) {
    const auto row = fields::to_data_columns(field);
    auto stmt = conn.prepare(db::Cached{
        "INSERT INTO raw_contacts_data (raw_contact_id, mime_type, data1, data2, data3, data4, data5, data6, data7, "
        "data8, data9, data10, data11, data12, data13, data14, data15) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"});
    // Built before the prepare is checked, so that both failure paths name the kind of field that
    // could not be stored.
    const std::string prefix = "error.database.insert_failed: raw_contacts_data (mime=" + std::string(row.mime_type) + ") ";
    if (!stmt) return keyed(prefix, stmt.error());
    stmt->bind(1, contact_id).bind(2, row.mime_type);
    // SQLite numbers parameters from 1, and the first two are taken by the id and the mime type: i
    // = 0 binds parameter 3 (data1) and i = 14 binds parameter 17 (data15).
    for (int i = 0; i < 15; ++i) stmt->bind(3 + i, row.data[static_cast<std::size_t>(i)]);
    if (auto ran = stmt->run(); !ran) return keyed(prefix, ran.error());
  }
  return {};
}

// The search row is replaced as a whole, so the name and the complete field list must be passed; a
// value left out can no longer be found by search.
std::expected<void, std::string> upsert_fts(db::Connection& conn, const std::string& contact_id,
                                            const Opt& display_name, const std::vector<ContactFieldInput>& fields) {
  if (auto replaced = storage::replace_fts_row(conn, contact_id, build_fts_content(display_name, fields)); !replaced) {
    return keyed("error.database.insert_failed: contacts_fts ", replaced.error());
  }
  return {};
}

// The caller chooses the id, and it is returned once the commit has succeeded. The contact is
// taken by value because a coroutine may outlive the caller's arguments, while its own parameters
// stay in its frame across each suspension.
Result<std::string> insert_contact(PoolHandle pool, NewContact c) {
  // Read once, so that created_at and updated_at of a new contact are equal.
  const std::string now = storage::now_text();
  const Flags flags = flags_of(c.fields);
  auto tx = co_await begin(pool);
  if (!tx) co_return std::unexpected(tx.error());
  // The contact row goes in first, so the data rows that follow refer to an existing contact. The
  // display name is bound twice, the second time as the sort key, which update_contact_on keeps
  // equal to the name as well.
  auto inserted = db::execute(
      tx->conn(),
      db::Cached{"INSERT INTO raw_contacts (id, address_book_id, account_id, uid, etag, url, display_name, sort_key, "
                 "has_phone, has_email, vcard_data, dirty, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      c.id, c.address_book_id, c.account_id, c.uid, c.etag, c.url, c.display_name, c.display_name, flags.has_phone,
      flags.has_email, c.vcard_data, c.dirty, now, now);
  if (!inserted) co_return keyed("error.database.insert_failed: raw_contacts ", inserted.error());
  if (auto rows = insert_data_rows(tx->conn(), c.id, c.fields); !rows) co_return std::unexpected(rows.error());
  if (auto fts = upsert_fts(tx->conn(), c.id, c.display_name, c.fields); !fts) co_return std::unexpected(fts.error());
  // Until this succeeds nothing of the contact is stored for good, so a failed commit is reported
  // as a failed insert.
  if (auto done = tx->commit(); !done) co_return keyed("error.database.query_failed: transaction commit ", done.error());
  co_return c.id;
}

namespace {

// The row, its data rows and its search row, in the caller's transaction.
Done update_contact_on(db::Connection& conn, const ContactUpdate& u) {
  const std::string now = storage::now_text();
  const Flags flags = flags_of(u.fields);
  // The right-hand sides see the row as it was before the update, so a dirty write can move etag
  // into last_known_etag while clearing it. With etag "A", a first dirty edit leaves etag null and
  // last_known_etag "A"; a second finds etag null and keeps "A". A clean write drops
  // last_known_etag and takes the given etag, or keeps the stored one if none is given. A null
  // vcard_data or url also keeps the stored value, but a null name or categories overwrites it.
  auto updated = db::execute(
      conn,
      db::Cached{"UPDATE raw_contacts SET display_name = ?1, sort_key = ?1, starred = ?2, categories = ?3, "
                 "has_phone = ?4, has_email = ?5, vcard_data = COALESCE(?6, vcard_data), "
                 "etag = CASE WHEN ?7 THEN NULL ELSE COALESCE(?8, etag) END, "
                 "last_known_etag = CASE WHEN ?7 THEN COALESCE(etag, last_known_etag) ELSE NULL END, "
                 "push_status = CASE WHEN ?7 THEN NULL ELSE push_status END, url = COALESCE(?9, url), "
                 "dirty = ?7, updated_at = ?10 WHERE id = ?11"},
      u.display_name, u.starred, u.categories, flags.has_phone, flags.has_email, u.vcard_data, u.dirty, u.etag, u.url,
      now, u.id);
  if (!updated) return keyed("error.database.query_failed: raw_contacts UPDATE ", updated.error());
  // Fields are replaced, not merged: without this delete the inserts below would double them. The
  // update must therefore carry every field the contact is to keep.
  auto cleared = db::execute(conn, db::Cached{"DELETE FROM raw_contacts_data WHERE raw_contact_id = ?"}, u.id);
  if (!cleared) return keyed("error.database.query_failed: raw_contacts_data DELETE ", cleared.error());
  if (auto rows = insert_data_rows(conn, u.id, u.fields); !rows) return std::unexpected(rows.error());
  if (auto fts = upsert_fts(conn, u.id, u.display_name, u.fields); !fts) return std::unexpected(fts.error());
  return Done{};
}

}  // namespace

// Writes without comparing the row to an earlier read, so it overwrites whatever is stored. An
// edit based on what a user saw goes through update_contact_at_version.
Result<void> update_contact(PoolHandle pool, ContactUpdate u) {
  auto tx = co_await begin(pool);
  if (!tx) co_return std::unexpected(tx.error());
  if (auto written = update_contact_on(tx->conn(), u); !written) co_return written;
  if (auto done = tx->commit(); !done) co_return keyed("error.database.query_failed: transaction commit ", done.error());
  co_return Done{};
}

// The version covers the columns in kContactEditVersion. update_contact_at_version passes the same
// constant, and the two must stay the same for the comparison to have a meaning.
Result<std::optional<std::string>> contact_edit_version(PoolHandle pool, std::string id) {
  auto version = co_await db::row_version(std::move(pool), kContactEditVersion, std::move(id));
  // The error is already a text here, not a DbError, so keyed() does not apply.
  if (!version) co_return std::unexpected("error.database.query_failed: raw_contacts version " + version.error());
  co_return std::move(*version);
}

Result<db::EditSave> update_contact_at_version(PoolHandle pool, ContactUpdate u, std::string version) {
  // Copied, not moved out of u, because the write below still needs u.id.
  std::string id = u.id;
  // The callback may hold u by reference: u lives in this coroutine's frame, which remains until
  // the awaited save has finished. The write is the same one update_contact uses, so both paths
  // treat the ETags alike.
  auto saved = co_await db::save_edit_at_version(std::move(pool), kContactEditVersion, std::move(id), std::move(version),
                                                 [&u](db::Connection& conn) { return update_contact_on(conn, u); });
  if (!saved) co_return std::unexpected("error.database.query_failed: raw_contacts edit " + saved.error());
  co_return std::move(*saved);
}

// Leaves the row, its data rows and its search row in place and marks the contact deleted and
// dirty; list_contacts then skips it. An unknown id is no error: the update matches nothing and
// the result is null, the same as for a contact without a url.
Result<Opt> delete_contact(PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return keyed("error.database.query_failed: raw_contacts SELECT url ", conn.error());
  Opt url;
  {
    // The inner block ends this statement before the update runs on the same connection.
    auto stmt = conn->get().prepare(db::Cached{"SELECT url FROM raw_contacts WHERE id = ?"});
    if (!stmt) co_return keyed("error.database.query_failed: raw_contacts SELECT url ", stmt.error());
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) co_return keyed("error.database.query_failed: raw_contacts SELECT url ", row.error());
    if (*row) url = stmt->column_optional_text(0);
  }
  auto done = db::execute(conn->get(),
                          db::Cached{"UPDATE raw_contacts SET deleted = 1, dirty = 1, updated_at = ? WHERE id = ?"},
                          storage::now_text(), id);
  if (!done) co_return keyed("error.database.query_failed: raw_contacts soft delete ", done.error());
  logging::debug(kTarget, "[contacts] soft delete id={} (deleted=1, dirty=1) url={:?}", id, url.value_or(""));
  co_return url;
}

Result<void> hard_delete_contact(PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return keyed("error.database.query_failed: contacts_fts DELETE ", conn.error());
  // The search row needs its own delete, since a foreign key cascade from raw_contacts does not
  // reach a full-text table.
  if (auto gone = storage::delete_fts_row(conn->get(), id); !gone) {
    co_return keyed("error.database.query_failed: contacts_fts DELETE ", gone.error());
  }
  auto done = db::execute(conn->get(), db::Cached{"DELETE FROM raw_contacts WHERE id = ?"}, id);
  if (!done) co_return keyed("error.database.query_failed: raw_contacts DELETE ", done.error());
  logging::info(kTarget, "[contacts] hard delete id={} (raw_contacts + cascade)", id);
  co_return Done{};
}

// Reads by id alone, without looking at the deleted flag, so a contact that was soft deleted is
// still returned.
Result<models::ContactDetail> get_contact_detail(PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return keyed("error.database.query_failed: raw_contacts ", conn.error());
  models::ContactDetail c;
  {
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT id, address_book_id, account_id, uid, server_id, etag, url, display_name, display_name_alt, sort_key, "
        "sort_key_alt, picture_url, file_as, starred, categories, created_at, updated_at, dirty, push_status, "
        "push_refused_status, out_of_date FROM raw_contacts WHERE id = ?"});
    if (!stmt) co_return keyed("error.database.query_failed: raw_contacts ", stmt.error());
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) co_return keyed("error.database.query_failed: raw_contacts ", row.error());
    // No row: the id names no contact, which is no failure of the store.
    if (!*row) co_return std::unexpected(std::string("error.contacts.not_found"));
    const auto& s = *stmt;
    // The column numbers follow the order of the SELECT list above, counted from 0. A column added
    // in the middle shifts all those after it.
    c.id = s.column_text(0), c.address_book_id = s.column_text(1), c.account_id = s.column_text(2);
    c.uid = s.column_text(3), c.server_id = s.column_optional_text(4), c.etag = s.column_optional_text(5);
    c.url = s.column_optional_text(6), c.display_name = s.column_optional_text(7);
    c.display_name_alt = s.column_optional_text(8), c.sort_key = s.column_optional_text(9);
    c.sort_key_alt = s.column_optional_text(10), c.picture_url = s.column_optional_text(11);
    c.file_as = s.column_optional_text(12), c.starred = s.column_int(13) != 0;
    c.categories = s.column_optional_text(14), c.created_at = s.column_text(15), c.updated_at = s.column_text(16);
    c.dirty = s.column_int(17) != 0;
    c.push_status = caldav::row_push_status(c.dirty, s.column_optional_text(18), s.column_optional_int(19),
                                            s.column_int(20) != 0);
  }
  {
    // A contact without data rows is valid and leaves its fields as they were initialised. The
    // order by id gives the fields a stable order from one read to the next.
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT id, raw_contact_id, mime_type, data1, data2, data3, data4, data5, data6, data7, data8, data9, data10, "
        "data11, data12, data13, data14, data15 FROM raw_contacts_data WHERE raw_contact_id = ? ORDER BY id"});
    if (!stmt) co_return keyed("error.database.query_failed: raw_contacts_data ", stmt.error());
    stmt->bind_all(id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return keyed("error.database.query_failed: raw_contacts_data ", row.error());
      if (!*row) break;
      models::RawContactData data;
      data.id = stmt->column_int(0);
      data.raw_contact_id = stmt->column_text(1);
      data.mime_type = stmt->column_text(2);
      for (int i = 0; i < 15; ++i) data.data[static_cast<std::size_t>(i)] = stmt->column_optional_text(3 + i);
      c.fields.collect(data);
    }
  }
  // The photo read is given the pool, not this connection. Handing the connection back first means
  // this call does not hold one while waiting for another, which could stall when all of them are
  // in use.
  conn->release();
  auto photo = co_await storage::get_contact_photo(pool, id);
  if (!photo) co_return std::unexpected(photo.error());
  // Having no photo is not a failure: both photo members then stay unset.
  if (*photo) {
    c.photo_base64 = db::encryption::encode_base64((*photo)->first, true);
    c.photo_mime = (*photo)->second;
  }
  co_return c;
}

// A missing text is written as null instead of being left out, so the set of keys is the same for
// every item, and ordered_json keeps them in the order given here.
nlohmann::ordered_json to_json(const ContactListItem& i) {
  auto opt = [](const Opt& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return nlohmann::ordered_json{{"id", i.id},
                                {"account_id", i.account_id},
                                {"display_name", opt(i.display_name)},
                                {"display_name_alt", opt(i.display_name_alt)},
                                {"picture_url", opt(i.picture_url)},
                                {"organization", opt(i.organization)},
                                {"primary_email", opt(i.primary_email)},
                                {"primary_phone", opt(i.primary_phone)},
                                {"has_phone", i.has_phone},
                                {"has_email", i.has_email},
                                {"has_inline_photo", i.has_inline_photo},
                                {"starred", i.starred},
                                {"categories", opt(i.categories)},
                                {"sort_key", opt(i.sort_key)},
                                {"push_status", caldav::to_json(i.push_status)}};
}

nlohmann::ordered_json to_json(const std::vector<ContactListItem>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

void retain_category(std::vector<ContactListItem>& items, std::string_view category) {
  std::erase_if(items, [&](const ContactListItem& i) { return !categories::contains_category(i.categories, category); });
}

Result<std::vector<ContactListItem>> list_contacts(PoolHandle pool, std::string account_id, ListFilter filter) {
  // A blank book id counts as no filter: "  " is trimmed to an empty text, and both the condition
  // and its bind below are then skipped.
  const std::string book =
      filter.address_book_id ? std::string(mime_parser::mail::trim_unicode_ws(*filter.address_book_id)) : std::string();
  // The unary plus keeps each data-row read on the contact's own rows (see the search's item read).
  std::string sql =
      "SELECT r.id, r.display_name, r.display_name_alt, r.picture_url, r.sort_key, r.has_phone, r.has_email, "
      "r.starred, r.categories, "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = r.id AND +d.mime_type = 'email' LIMIT 1), "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = r.id AND +d.mime_type = 'phone' LIMIT 1), "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = r.id AND +d.mime_type = 'organization' "
      "LIMIT 1), EXISTS(SELECT 1 FROM contact_photos p WHERE p.raw_contact_id = r.id), r.dirty, r.push_status, "
      "r.push_refused_status, r.out_of_date "
      "FROM raw_contacts r JOIN address_books b ON b.id = r.address_book_id AND b.is_sync = 1 "
      "WHERE r.account_id = ? AND r.deleted = 0";
  // Adds the second placeholder under the same test that guards bind(2) below; the two tests must
  // stay alike, or the parameters no longer fit the statement.
  if (!book.empty()) sql += " AND r.address_book_id = ?";
  // SQLite sorts nulls first in ascending order, so a contact with neither sort key nor name heads
  // the list.
  sql += " ORDER BY COALESCE(r.sort_key, r.display_name) COLLATE NOCASE ASC, r.display_name COLLATE NOCASE ASC";
  auto conn = co_await pool->acquire();
  if (!conn) co_return keyed("error.database.query_failed: raw_contacts list ", conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return keyed("error.database.query_failed: raw_contacts list ", stmt.error());
  stmt->bind(1, account_id);
  if (!book.empty()) stmt->bind(2, book);
  std::vector<ContactListItem> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return keyed("error.database.query_failed: raw_contacts list ", row.error());
    if (!*row) break;
    const auto& s = *stmt;
    ContactListItem i;
    // The account id comes from the argument, since the WHERE clause already ties each row to it.
    // The column numbers again follow the SELECT list, in which each subquery counts as one
    // column.
    i.id = s.column_text(0), i.account_id = account_id, i.display_name = s.column_optional_text(1);
    i.display_name_alt = s.column_optional_text(2), i.picture_url = s.column_optional_text(3);
    i.sort_key = s.column_optional_text(4), i.has_phone = s.column_int(5) != 0, i.has_email = s.column_int(6) != 0;
    i.starred = s.column_int(7) != 0, i.categories = s.column_optional_text(8);
    i.primary_email = s.column_optional_text(9), i.primary_phone = s.column_optional_text(10);
    i.organization = s.column_optional_text(11), i.has_inline_photo = s.column_int(12) != 0;
    i.push_status = caldav::row_push_status(s.column_int(13) != 0, s.column_optional_text(14), s.column_optional_int(15),
                                            s.column_int(16) != 0);
    out.push_back(std::move(i));
  }
  // Applied to the finished rows, after the SQL. Trimming serves only to detect a blank category,
  // which means no filter; the category itself is passed on as given.
  if (filter.category && !mime_parser::mail::trim_unicode_ws(*filter.category).empty()) {
    retain_category(out, *filter.category);
  }
  co_return out;
}

}  // namespace brimlet::contacts::provider

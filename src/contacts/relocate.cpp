/*
 * Moves a contact to another address book of the same account by rewriting its row in place. If
 * the contact had a url, a second row stays behind in the old book, flagged deleted and dirty,
 * holding the old url and ETag. plan_relocation picks the case from plain values, and
 * relocate_contact reads the row, checks the target book and writes both changes in one
 * transaction.
 */
#include "contacts/relocate.h"

#include "account/ids.h"
#include "contacts/storage.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::relocate {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::relocate";
using Failure = std::unexpected<std::string>;

// The row's values from before the move. The tombstone is filled from them, because the update
// overwrites several of them. It is built by position, so the member order must match the SELECT
// list.
struct MovedRow {
  std::string book, account, uid;
  Opt server_id, etag, last_known_etag, url, display_name, sort_key, vcard_data;
};

// Keeps null and empty apart in error texts: null gives None, an empty value gives Some("").
std::string optional_text(const Opt& value) { return value ? "Some(\"" + *value + "\")" : std::string("None"); }

}  // namespace

// The same book wins over everything else, with or without a url. A dirty edit moves etag into
// last_known_etag, hence the fallback: a null etag with last_known_etag "A" leaves a tombstone
// with "A".
RelocationPlan plan_relocation(std::string_view current_book, std::string_view target_book, const Opt& url,
                               const Opt& etag, const Opt& last_known_etag) {
  if (current_book == target_book) return NoChange{};
  if (!url) return MoveOnly{};
  return MoveLeavingTombstone{etag ? etag : last_known_etag};
}

// An empty result means success without a tombstone, either because nothing moved or because the
// contact had no url.
asio::awaitable<std::expected<std::optional<Tombstone>, std::string>> relocate_contact(
    db::pool::PoolHandle pool, std::string contact_id, std::string target_book_id, std::string new_uid,
    std::string new_url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return Failure("error.database.query_failed: raw_contacts SELECT for relocate " + conn.error().text());
  MovedRow row;
  {
    // A contact already marked deleted counts as not found and cannot be moved.
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT address_book_id, account_id, uid, server_id, etag, last_known_etag, url, display_name, sort_key, "
        "vcard_data FROM raw_contacts WHERE id = ? AND deleted = 0"});
    if (!stmt) co_return Failure("error.database.query_failed: raw_contacts SELECT for relocate " + stmt.error().text());
    stmt->bind_all(contact_id);
    auto found = stmt->step();
    if (!found) co_return Failure("error.database.query_failed: raw_contacts SELECT for relocate " + found.error().text());
    if (!*found) co_return Failure("error.contacts.not_found: contact=" + contact_id);
    row = MovedRow{stmt->column_text(0),          stmt->column_text(1),          stmt->column_text(2),
                   stmt->column_optional_text(3), stmt->column_optional_text(4), stmt->column_optional_text(5),
                   stmt->column_optional_text(6), stmt->column_optional_text(7), stmt->column_optional_text(8),
                   stmt->column_optional_text(9)};
  }
  const auto plan = plan_relocation(row.book, target_book_id, row.url, row.etag, row.last_known_etag);
  // Returns before any write, so new_uid and new_url are ignored when the book stays the same.
  if (std::holds_alternative<NoChange>(plan)) co_return std::optional<Tombstone>{};
  auto owners = db::query_texts(conn->get(), db::Cached{"SELECT account_id FROM address_books WHERE id = ?"},
                                target_book_id);
  if (!owners) co_return Failure("error.database.query_failed: address_books SELECT " + owners.error().text());
  const Opt owner = owners->empty() ? Opt{} : Opt{owners->front()};
  // The update leaves account_id alone, so a book of another account would make the row contradict
  // itself. An unknown book has no owner and fails here too.
  if (!owner || *owner != row.account) {
    co_return Failure("error.contacts.address_book_account_mismatch: book=" + target_book_id + " account=" +
                      row.account + " owner=" + optional_text(owner));
  }
  // Takes the write lock at once, so a busy database shows up here and not halfway through the
  // writes.
  if (auto begun = conn->get().exec("BEGIN IMMEDIATE"); !begun) {
    co_return Failure("error.database.query_failed: transaction begin " + begun.error().text());
  }
  db::pool::Transaction tx(std::move(*conn));
  const std::string now = storage::now_text();
  // The server id, ETags and push status described the copy in the old book, so they are cleared
  // and the row is marked dirty. The id stays, which keeps the data rows attached.
  auto moved = db::execute(
      tx.conn(),
      db::Cached{"UPDATE raw_contacts SET address_book_id = ?, uid = ?, url = ?, server_id = NULL, etag = NULL, "
                 "last_known_etag = NULL, push_status = NULL, dirty = 1, updated_at = ? WHERE id = ?"},
      target_book_id, new_uid, new_url, now, contact_id);
  if (!moved) co_return Failure("error.database.query_failed: raw_contacts relocate UPDATE " + moved.error().text());
  std::optional<Tombstone> tombstone;
  if (const auto* leave = std::get_if<MoveLeavingTombstone>(&plan)) {
    // A new id is needed because the moved row keeps the old one. This case is planned only when
    // url is set, so it can be dereferenced.
    tombstone = Tombstone{account::new_uuid_v4(), *row.url, leave->etag};
    auto left = db::execute(
        tx.conn(),
        db::Cached{"INSERT INTO raw_contacts (id, address_book_id, account_id, uid, server_id, etag, url, display_name, "
                   "sort_key, vcard_data, dirty, deleted, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?)"},
        tombstone->id, row.book, row.account, row.uid, row.server_id, tombstone->etag, row.url, row.display_name,
        row.sort_key, row.vcard_data, now, now);
    if (!left) co_return Failure("error.database.insert_failed: raw_contacts tombstone " + left.error().text());
  }
  // The tombstone is returned only after the commit, so the caller never receives one that was not
  // stored.
  if (auto done = tx.commit(); !done) {
    co_return Failure("error.database.query_failed: transaction commit " + done.error().text());
  }
  logging::info(kTarget, "[contacts] relocate id={} book {} → {} uid {} → {} tombstone={}", contact_id, row.book,
                target_book_id, row.uid, new_uid, tombstone ? tombstone->id : std::string("none"));
  co_return tombstone;
}

}  // namespace brimlet::contacts::relocate

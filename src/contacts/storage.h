#pragma once
// The contact tables one piece at a time: address-book metadata and the sync switch, the upsert of a pulled
// contact, a contact's data rows and search row, inline photos, the lookup by e-mail address, the Google label
// cache, the push-state steps and the derived category text. Every failure is the database error's display text.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caldav/errors.h"
#include "caldav/verdict_rows.h"
#include "contacts/fields.h"
#include "contacts/models.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::contacts::storage {

template <typename T>
using Result = asio::awaitable<std::expected<T, std::string>>;
using db::pool::PoolHandle;
using fields::Opt;

// The store's one "now": RFC 3339 UTC with microseconds, the compare-and-set token of pushes.
std::string now_text();

// Address books.
Result<std::vector<models::AddressBook>> list_address_books(PoolHandle pool, std::string account_id);
Result<std::string> save_address_book_meta(PoolHandle pool, std::string account_id, std::string url, std::string name,
                                           bool is_shared, bool is_default, Opt folder_type);
Result<std::optional<bool>> get_address_book_sync(PoolHandle pool, std::string address_book_id);
// The book's account once switched; an unknown book is "error.contacts.address_book_not_found: <id>".
Result<Opt> set_address_book_sync(PoolHandle pool, std::string address_book_id, bool enabled);
Result<Opt> find_address_book_id_by_url(PoolHandle pool, std::string account_id, std::string url);
Result<void> update_address_book_ctag(PoolHandle pool, std::string address_book_id, Opt ctag);

// A contact as a pull brings it; the guard keeps local edits that wait for their push.
struct PulledContact {
  std::string id, address_book_id, account_id, uid;
  Opt server_id, etag, url, display_name, display_name_alt, sort_key, sort_key_alt, picture_url, file_as;
  bool has_phone = false, has_email = false, starred = false;
  Opt categories, vcard_data;
  bool dirty = false;
  bool keep_local_categories = false;
  // A pulled card: when the pull read the server. A row written after that (a local edit, a push the server
  // acknowledged since) is newer than this card and keeps its own.
  Opt read_at;
};
Result<void> insert_raw_contact_with(PoolHandle pool, PulledContact contact);
// The same on an open connection (a pull's transaction), stamped `now`; the rows written (0: the stored row stays).
db::DbResult<std::int64_t> insert_raw_contact_on(db::Connection& conn, const PulledContact& contact,
                                                 const std::string& now);
Result<Opt> get_raw_contact_id_by_uid(PoolHandle pool, std::string address_book_id, std::string uid);

// The card text kept with the contact (the server's, or the one last written), absent when none is.
Result<Opt> get_raw_contact_vcard(PoolHandle pool, std::string contact_id);

Result<void> replace_data_rows(PoolHandle pool, std::string contact_id, std::vector<fields::DataRow> rows);

struct FtsTexts {
  std::string name, email, phone, organization, content;
};
Result<void> update_fts(PoolHandle pool, std::string contact_id, FtsTexts texts);
// The contact's search row replaced on an open transaction: found by its key, never by scanning the search table.
db::DbResult<void> delete_fts_row(db::Connection& conn, const std::string& contact_id);
db::DbResult<void> insert_fts_row(db::Connection& conn, const std::string& contact_id, const FtsTexts& texts);
// The contact's search row given these texts: rewritten in place under its key (the key row stays as it is),
// else added and keyed.
db::DbResult<void> replace_fts_row(db::Connection& conn, const std::string& contact_id, const FtsTexts& texts);
// replace_fts_row for many contacts on one transaction (the last entry of a contact holds). The keys are written
// after every search row: a key write opens a savepoint, at which the search index writes out what it holds in
// memory, so keying each row as it goes left one small segment (and its later merge) per contact.
struct FtsEntry {
  std::string contact_id;
  FtsTexts texts;
};
db::DbResult<void> replace_fts_rows(db::Connection& conn, const std::vector<FtsEntry>& entries);
// The name column of the contact's search row, found by its key; no row is no error, the same name no write.
db::DbResult<void> rename_fts_row(db::Connection& conn, const std::string& contact_id, const std::string& name);
// The search names of these contacts set to the display names their rows hold now, on the caller's transaction,
// so that many renames cost the search index one segment. Contacts without a row, a name or a search row are left
// alone.
db::DbResult<void> rename_fts_rows_to_row_names(db::Connection& conn, const std::vector<std::string>& contact_ids);
// The search rows of every contact of a book, each by its key, before the book's removal takes the keys with it
// (on the caller's transaction). The number of rows removed.
db::DbResult<std::int64_t> delete_book_fts_rows(db::Connection& conn, const std::string& book_id);

// Inline photos.
Result<void> upsert_contact_photo(PoolHandle pool, std::string contact_id, std::string bytes, Opt mime,
                                  std::optional<std::int64_t> exif_orientation);
Result<void> delete_contact_photo(PoolHandle pool, std::string contact_id);
Result<std::optional<std::pair<std::string, Opt>>> get_contact_photo(PoolHandle pool, std::string contact_id);

Result<std::optional<models::ContactLite>> find_by_email_case_insensitive(PoolHandle pool, std::string email,
                                                                          Opt preferred_account_id);

// The Google label cache.
Result<std::vector<std::pair<std::string, std::string>>> list_contact_groups_by_account(PoolHandle pool,
                                                                                       std::string account_id);
Result<Opt> find_contact_group_by_name(PoolHandle pool, std::string account_id, std::string name);
Result<bool> contact_groups_belong_to_account(PoolHandle pool, std::string account_id,
                                              std::vector<std::string> resource_names);

// Push state.
Result<Opt> get_contact_updated_at(PoolHandle pool, std::string contact_id);
Result<void> mark_push_inflight_contact(PoolHandle pool, std::string contact_id);
Result<void> mark_push_attempt_contact(PoolHandle pool, std::string contact_id);
// How a push of the card ended: its row written as the push machine decides (caldav::verdict_rows). `sent_version`:
// the updated_at of the edit the push carried, so that a row holding a newer edit keeps it (without one the row's
// in-flight mark tells).
Result<caldav::verdict_rows::Applied> record_push_outcome(PoolHandle pool, std::string contact_id,
                                                          caldav::push_machine::Verdict verdict,
                                                          Opt sent_version = std::nullopt);
Result<bool> claim_server_wins_delete(PoolHandle pool, std::string contact_id, Opt expected_updated_at);
// An edit sent on an ETag the server no longer has (412): the server's copy wins at once. The edit is dropped unless
// the row changed since `expected_updated_at`, and the book's tag goes so that the next pull fetches the server's
// copy. The row keeps the version the edit was based on as its last known one: the card is on the server, so an edit
// made before that pull goes under it (and meets the same judgement), never as a create. Whether the row was claimed.
Result<bool> claim_server_wins_update(PoolHandle pool, std::string contact_id, std::string expected_updated_at);
// The same on `conn`, in its caller's transaction.
// `copy_etag`: the ETag of the server's card the caller stores over the row in the same transaction.
std::expected<bool, std::string> claim_server_wins_update_on(db::Connection& conn, const std::string& contact_id,
                                                             const std::string& expected_updated_at,
                                                             const std::optional<std::string>& copy_etag = std::nullopt);
Result<void> clear_gmail_create_unknown(PoolHandle pool, std::vector<std::string> contact_ids);
// A row linked to its server person whose content equals the server copy: takes its etag and is clean, unless it
// was edited, deleted or pushed since `generation`. Whether it was adopted.
Result<bool> adopt_server_etag_if_unchanged(PoolHandle pool, std::string contact_id, Opt generation, std::string etag,
                                            Opt display_name);
Result<void> bump_photo_dirty(PoolHandle pool, std::string contact_id);

// Derived categories.
struct ReconcileRow {
  std::string id, uid;
  Opt categories;
};
Result<std::vector<ReconcileRow>> list_contacts_for_category_reconcile(PoolHandle pool, std::string address_book_id);
Result<bool> set_derived_categories(PoolHandle pool, std::string contact_id, Opt categories);

}  // namespace brimlet::contacts::storage

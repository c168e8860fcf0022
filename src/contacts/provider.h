#pragma once
// Whole contacts: the row, its data rows and its search row written together in one transaction, soft and hard
// deletes, and the full read. Failures are keyed texts ("error.database.<reason>: <step> <database text>").
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "contacts/fields.h"
#include "contacts/models.h"
#include "contacts/storage.h"
#include "db/pool.h"
#include "db/row_version.h"

namespace brimlet::contacts::provider {

using db::pool::PoolHandle;
using fields::ContactFieldInput;
using fields::Opt;
template <typename T>
using Result = asio::awaitable<std::expected<T, std::string>>;

struct NewContact {
  std::string id, address_book_id, account_id, uid;
  Opt display_name, etag, url, vcard_data;
  std::vector<ContactFieldInput> fields;
  bool dirty = true;
};
Result<std::string> insert_contact(PoolHandle pool, NewContact contact);

struct ContactUpdate {
  std::string id;
  Opt display_name;
  bool starred = false;
  Opt categories, vcard_data, etag, url;
  std::vector<ContactFieldInput> fields;
  bool dirty = true;
};
Result<void> update_contact(PoolHandle pool, ContactUpdate update);
// What an edit of a card reads of its row (the fields the request leaves as stored, the card it is laid over, the
// ETag its push sends under), as db::read_row_version reads it; the data rows are written with the row. The push
// state a push of the card's earlier edit moves on is left out: the write-order ticket hands that push's outcome on.
inline constexpr db::VersionColumns kContactEditVersion{
    "raw_contacts",
    "address_book_id, uid, url, etag, last_known_etag, push_refused_status, out_of_date, dirty, deleted, "
    "vcard_data, display_name, categories, starred, picture_url"};
Result<std::optional<std::string>> contact_edit_version(PoolHandle pool, std::string id);
// A user's edit of the card they read at `version` (contact_edit_version), written only while the row holds it.
Result<db::EditSave> update_contact_at_version(PoolHandle pool, ContactUpdate update, std::string version);

// The row's url, for the server delete that follows.
Result<Opt> delete_contact(PoolHandle pool, std::string id);
Result<void> hard_delete_contact(PoolHandle pool, std::string id);
Result<models::ContactDetail> get_contact_detail(PoolHandle pool, std::string id);

// One row of a contact list or search result.
struct ContactListItem {
  std::string id, account_id;
  Opt display_name, display_name_alt, picture_url, organization, primary_email, primary_phone;
  bool has_phone = false, has_email = false, has_inline_photo = false, starred = false;
  Opt categories, sort_key;
  caldav::RowPushStatus push_status;
};
nlohmann::ordered_json to_json(const ContactListItem& item);
nlohmann::ordered_json to_json(const std::vector<ContactListItem>& items);

struct ListFilter {
  Opt category, address_book_id;
};
// The account's live contacts of synchronised books, by sort key (ASCII case folded), then display name.
Result<std::vector<ContactListItem>> list_contacts(PoolHandle pool, std::string account_id, ListFilter filter);
// Keeps, in order, the items whose category text holds the category (exact, case-sensitive).
void retain_category(std::vector<ContactListItem>& items, std::string_view category);

storage::FtsTexts build_fts_content(const Opt& display_name, const std::vector<ContactFieldInput>& fields);

// On an open transaction.
std::expected<void, std::string> insert_data_rows(db::Connection& conn, const std::string& contact_id,
                                                  const std::vector<ContactFieldInput>& fields);
std::expected<void, std::string> upsert_fts(db::Connection& conn, const std::string& contact_id,
                                            const Opt& display_name, const std::vector<ContactFieldInput>& fields);

}  // namespace brimlet::contacts::provider

/*
 * Gathers the vCard texts of chosen contacts in display order. collect_contacts_vcards first
 * selects the undeleted rows that belong to the given accounts. Rows with a stored card give that
 * text as it is; the ids of the rest go to read_details in one batch, and assemble_vcard builds
 * their cards with the vCard writer. A second walk over the rows puts both kinds out in the order
 * of the query. Cards are trimmed on the way, and join_cards puts the line breaks back.
 */
#include "contacts/vcf_export.h"

#include <nlohmann/json.hpp>

#include <map>

#include "contacts/models.h"
#include "contacts/vcard/vcard.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcf_export {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::export";
namespace tu = mime_parser::mail;
using fields::Opt;

// Members follow the column order of the SELECT in collect_contacts_vcards, which fills a Row by
// position. A blank vcard_data marks a contact whose card must be assembled.
struct Row {
  std::string id, uid;
  Opt display_name, categories, picture_url, vcard_data;
};

// A stored image; without a mime it is written as "image/jpeg".
struct Photo {
  std::string bytes;
  Opt mime;
};

// For errors that end the whole export. A failure in read_details does not pass here; it costs
// only the contacts that needed details.
std::unexpected<std::string> export_failed(const db::DbError& e) {
  return std::unexpected("error.database.query_failed: export " + e.text());
}

// Absent, empty and whitespace-only text count alike. Plain strings can be passed too and convert
// to an optional.
bool blank(const Opt& v) { return !v || tu::trim_unicode_ws(*v).empty(); }

// The details of every contact that needs a written card, read with three set statements instead of three reads
// per contact.
struct Details {
  std::map<std::string, models::ContactDetail> by_id;
  // Keyed by contact id; no entry means no stored image, and the picture URL is tried instead.
  std::map<std::string, Photo> photos;
};

// Binds the same JSON array of ids to all three statements. The contacts come first because the
// data rows are attached to entries already in by_id. An error in any statement discards
// everything read so far.
db::DbResult<Details> read_details(db::Connection& conn, const std::string& ids_json) {
  Details d;
  {
    auto stmt = conn.prepare(
        "SELECT id, address_book_id, account_id, uid, display_name, picture_url, categories FROM raw_contacts "
        "WHERE id IN (SELECT value FROM json_each(?))");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(ids_json);
    while (true) {
      auto row = stmt->step();
      // Two different ends: an error in the result, or a false value when no row is left. The
      // loops below work the same way.
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      models::ContactDetail c;
      c.id = stmt->column_text(0), c.address_book_id = stmt->column_text(1), c.account_id = stmt->column_text(2);
      c.uid = stmt->column_text(3), c.display_name = stmt->column_optional_text(4);
      c.picture_url = stmt->column_optional_text(5), c.categories = stmt->column_optional_text(6);
      // The key is copied before `c` is moved from, because a pair builds its first member first.
      d.by_id.emplace(c.id, std::move(c));
    }
  }
  {
    // Ordering by id within a contact keeps its fields in the same order from one export to the
    // next.
    auto stmt = conn.prepare(
        "SELECT id, raw_contact_id, mime_type, data1, data2, data3, data4, data5, data6, data7, data8, data9, data10, "
        "data11, data12, data13, data14, data15 FROM raw_contacts_data "
        "WHERE raw_contact_id IN (SELECT value FROM json_each(?)) ORDER BY raw_contact_id, id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(ids_json);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      models::RawContactData data;
      data.id = stmt->column_int(0);
      data.raw_contact_id = stmt->column_text(1);
      data.mime_type = stmt->column_text(2);
      // Columns 3 to 17 hold data1 to data15 and land in slots 0 to 14.
      for (int i = 0; i < 15; ++i) data.data[static_cast<std::size_t>(i)] = stmt->column_optional_text(3 + i);
      auto owner = d.by_id.find(data.raw_contact_id);
      // A data row whose contact was not found by the first statement is passed over.
      if (owner != d.by_id.end()) owner->second.fields.collect(data);
    }
  }
  {
    auto stmt = conn.prepare(
        "SELECT raw_contact_id, bytes, mime_type FROM contact_photos WHERE raw_contact_id IN (SELECT value FROM "
        "json_each(?))");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(ids_json);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      d.photos.emplace(stmt->column_text(0), Photo{stmt->column_text(1), stmt->column_optional_text(2)});
    }
  }
  return d;
}

// Values from the detail win over those in the row, which serve as a fallback.
std::string assemble_vcard(const Row& row, const models::ContactDetail& detail, const Photo* photo) {
  const std::string display_name = detail.display_name.value_or(row.display_name.value_or(""));
  const Opt categories = detail.categories ? detail.categories : row.categories;
  // Blank counts as missing: a detail uid of " " and an empty row uid give the contact's own id,
  // so the card still has a UID.
  const std::string uid = !blank(detail.uid) ? detail.uid : (!blank(row.uid) ? row.uid : row.id);
  std::optional<vcard::VcardPhoto> card_photo;
  // A named local on purpose: InlinePhoto holds only views, so the mime, the picture text and the
  // photo bytes must live until to_vcard returns.
  const std::string mime = photo && photo->mime ? *photo->mime : std::string("image/jpeg");
  const Opt picture = detail.picture_url ? detail.picture_url : row.picture_url;
  // Stored bytes win over a URL, so the card carries the image itself.
  if (photo != nullptr) {
    card_photo = vcard::InlinePhoto{photo->bytes, mime};
  } else if (picture && !picture->empty()) {
    card_photo = vcard::UriPhoto{*picture};
  }
  std::string card = vcard::to_vcard(uid, display_name, detail.to_field_inputs(), categories, card_photo);
  // Takes off the CR LF that to_vcard ends with, leaving join_cards to add exactly one.
  return std::string(tu::trim_unicode_ws(card));
}

}  // namespace

asio::awaitable<std::expected<Collected, std::string>> collect_contacts_vcards(db::pool::PoolHandle pool,
                                                                               std::vector<std::string> account_ids,
                                                                               std::vector<std::string> contact_ids) {
  const std::set<std::string> distinct(contact_ids.begin(), contact_ids.end());
  Collected out;
  // Counts distinct ids whether or not a contact is found: "a", "b", "a" gives 2. The gap to
  // cards.size() is the number left out.
  out.requested = distinct.size();
  // With nothing to look up it returns an empty list without taking a connection; `requested` is
  // already set.
  if (account_ids.empty() || distinct.empty()) co_return out;
  const std::string accounts_json = nlohmann::json(account_ids).dump();
  const std::string ids_json = nlohmann::json(std::vector<std::string>(distinct.begin(), distinct.end())).dump();
  auto conn = co_await pool->acquire();
  if (!conn) co_return export_failed(conn.error());
  std::vector<Row> rows;
  {
    // Ids of other accounts or of deleted contacts simply give no row. The sort key leads, and the
    // display name stands in when it is null.
    auto stmt = conn->get().prepare(
        "SELECT id, uid, display_name, categories, picture_url, vcard_data FROM raw_contacts "
        "WHERE account_id IN (SELECT value FROM json_each(?1)) AND id IN (SELECT value FROM json_each(?2)) "
        "AND deleted = 0 ORDER BY COALESCE(sort_key, display_name) COLLATE NOCASE, display_name COLLATE NOCASE");
    if (!stmt) co_return export_failed(stmt.error());
    stmt->bind(1, accounts_json).bind(2, ids_json);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return export_failed(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                      stmt->column_optional_text(3), stmt->column_optional_text(4), stmt->column_optional_text(5)});
    }
  }
  std::vector<std::string> to_assemble;
  // Only these ids are read in detail; when every contact has a stored card, the three further
  // statements do not run.
  for (const auto& row : rows) {
    if (blank(row.vcard_data)) to_assemble.push_back(row.id);
  }
  Details details;
  if (!to_assemble.empty()) {
    auto read = read_details(conn->get(), nlohmann::json(to_assemble).dump());
    if (!read) {
      // The same statements fail for every contact alike; each is skipped as a detail that could not be read.
      logging::warn(kTarget, "[contacts/export] reading the details failed, {} contact(s) skipped: {}",
                    to_assemble.size(), read.error().text());
    } else {
      details = std::move(*read);
    }
  }
  // Walks the rows and not the map, which is sorted by id and would lose the query's order.
  for (const auto& row : rows) {
    if (!blank(row.vcard_data)) {
      out.cards.emplace_back(tu::trim_unicode_ws(*row.vcard_data));
      continue;
    }
    auto detail = details.by_id.find(row.id);
    if (detail == details.by_id.end()) {
      logging::warn(kTarget, "[contacts/export] detail read failed, contact skipped id={}", row.id);
      continue;
    }
    auto photo = details.photos.find(row.id);
    // The pointer leads into `details`, which outlives the call; null means no stored image.
    out.cards.push_back(assemble_vcard(row, detail->second, photo == details.photos.end() ? nullptr : &photo->second));
  }
  co_return out;
}

// Expects cards without a line break at the end, as collected above; otherwise blank lines would
// stand between them.
std::string join_cards(const std::vector<std::string>& cards) {
  std::string out;
  for (const auto& card : cards) {
    out += card;
    out += "\r\n";
  }
  return out;
}

}  // namespace brimlet::contacts::vcf_export

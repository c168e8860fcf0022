/*
 * Answers the contact searches and counts category names, on pool connections and with failures as
 * keyed texts. The search within one account puts its SQL together from pieces: match_expression
 * gives the full-text terms, and phone_digits decides whether a second branch over the phone rows
 * joins in. The search across accounts takes its ids, already in order, from the picker index and
 * then reads their rows. Both end in kSelectItem and list_item_of, which must agree column by
 * column. The category count merges two reads in one sorted map.
 */
#include "contacts/search.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "contacts/categories.h"
#include "contacts/picker_index.h"
#include "db/sqlite.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::search {
namespace {

using provider::ContactListItem;
using Failure = std::unexpected<std::string>;

// ASCII blanks alone, so no byte of a multi-byte UTF-8 character can split a word; a no-break
// space stays inside its word.
bool is_query_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The unary plus keeps each data-row read on the contact's own rows: with the kind's index open to it, the
// planner may walk every row of that kind (100,000 addresses) for each contact answered.
constexpr std::string_view kSelectItem =
    "SELECT rc.id, rc.account_id, rc.display_name, rc.display_name_alt, rc.picture_url, rc.sort_key, rc.has_phone, "
    "rc.has_email, rc.starred, rc.categories, "
    "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND +d.mime_type = 'email' LIMIT 1), "
    "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND +d.mime_type = 'phone' LIMIT 1), "
    "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND +d.mime_type = 'organization' LIMIT 1), "
    "EXISTS(SELECT 1 FROM contact_photos p WHERE p.raw_contact_id = rc.id), rc.dirty, rc.push_status, "
    "rc.push_refused_status, rc.out_of_date ";

// Strips the separators that phone_digits accepts, so both sides meet as bare digits: '+49 (30)
// 12-34' becomes '49301234'. A separator added to one of the two must be added to the other, or
// such numbers stop matching.
constexpr std::string_view kNormalisedNumber =
    "REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(d.data1, ' ', ''), '-', ''), '.', ''), '(', ''), ')', ''), '+', '')";

// One row of kSelectItem.
ContactListItem list_item_of(const db::Statement& s) {
  ContactListItem i;
  // Read by position: a column put anywhere but at the end of kSelectItem shifts the numbers here.
  // Columns 10 to 12 are null for a contact with no such data row.
  i.id = s.column_text(0), i.account_id = s.column_text(1), i.display_name = s.column_optional_text(2);
  i.display_name_alt = s.column_optional_text(3), i.picture_url = s.column_optional_text(4);
  i.sort_key = s.column_optional_text(5), i.has_phone = s.column_int(6) != 0, i.has_email = s.column_int(7) != 0;
  i.starred = s.column_int(8) != 0, i.categories = s.column_optional_text(9);
  i.primary_email = s.column_optional_text(10), i.primary_phone = s.column_optional_text(11);
  i.organization = s.column_optional_text(12), i.has_inline_photo = s.column_int(13) != 0;
  // Columns 14 to 17 are folded into one status, so a contact shows the same state whichever
  // search read it.
  i.push_status = caldav::row_push_status(s.column_int(14) != 0, s.column_optional_text(15), s.column_optional_int(16),
                                          s.column_int(17) != 0);
  return i;
}

}  // namespace

// The quotes make a word a plain string, so a typed AND or NOT is searched as a word, and the star
// behind them makes it a prefix. Terms side by side must all match: ann (work) becomes "ann"*
// "work"*.
std::string match_expression(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_query_blank(static_cast<unsigned char>(query[i]))) ++i;
    std::string word;
    while (i < query.size() && !is_query_blank(static_cast<unsigned char>(query[i]))) {
      const char c = query[i++];
      if (std::string_view("\"()*:^{}").find(c) == std::string_view::npos) word.push_back(c);
    }
    // A word of syntax characters alone, such as (), leaves nothing and adds no term.
    if (word.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += "\"" + word + "\"*";
  }
  return out;
}

// '+49 (30) 12' gives '493012', while '12 ab' gives none: one foreign character makes the whole
// query text. A tab inside the query counts as foreign too.
std::optional<std::string> phone_digits(std::string_view query) {
  std::string digits;
  for (char c : query) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (std::string_view(" -.()+").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  // A single digit would be found in nearly any stored number.
  if (digits.size() < 2) return std::nullopt;
  return digits;
}

provider::Result<std::vector<ContactListItem>> search_contacts(db::pool::PoolHandle pool, std::string account_id,
                                                               std::string query, provider::ListFilter filter,
                                                               std::optional<std::uint32_t> limit) {
  const std::string match = match_expression(query);
  const auto digits = phone_digits(mime_parser::mail::trim_unicode_ws(query));
  // A contact found by both branches comes twice; the grouping makes it one row with the lower
  // rank. Full-text ranks are negative and the lower is the better, so the 0.0 of the phone branch
  // sorts behind them.
  std::string sql = "WITH hits AS (SELECT raw_contact_id, MIN(rank) AS rank FROM (";
  sql += "SELECT raw_contact_id, rank FROM contacts_fts WHERE contacts_fts MATCH ?";
  if (digits) {
    sql += " UNION ALL SELECT d.raw_contact_id AS raw_contact_id, 0.0 AS rank FROM raw_contacts_data d "
           "WHERE d.mime_type = 'phone' AND ";
    sql += kNormalisedNumber;
    sql += " LIKE ?";
  }
  sql += ") GROUP BY raw_contact_id) ";
  sql += kSelectItem;
  sql += "FROM hits h JOIN raw_contacts rc ON rc.id = h.raw_contact_id "
         "JOIN address_books ab ON ab.id = rc.address_book_id AND ab.is_sync = 1 "
         "WHERE rc.deleted = 0 AND rc.account_id = ?";
  if (filter.address_book_id) sql += " AND rc.address_book_id = ?";
  sql += " ORDER BY h.rank ASC, COALESCE(rc.sort_key, rc.display_name) COLLATE NOCASE ASC LIMIT ?";
  // A negative LIMIT is none in SQLite. With a category set, a limit of 20 in the SQL could spend
  // itself on contacts without the category, so the rows are read in full and cut below.
  const std::int64_t bound = filter.category || !limit ? -1 : static_cast<std::int64_t>(*limit);

  auto conn = co_await pool->acquire();
  if (!conn) co_return Failure("error.contacts.search_failed: " + conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return Failure("error.contacts.search_failed: " + stmt.error().text());
  // Two of the placeholders are optional, so the binds must follow the order in which the SQL was
  // put together.
  int at = 1;
  stmt->bind(at++, match);
  // Digits alone stand between the percent signs, so no LIKE wildcard comes from the query. The
  // match may begin anywhere in the number: '3012' finds one stored with its country code.
  const std::string digits_pattern = digits ? "%" + *digits + "%" : std::string();
  if (digits) stmt->bind(at++, digits_pattern);
  stmt->bind(at++, account_id);
  if (filter.address_book_id) stmt->bind(at++, *filter.address_book_id);
  stmt->bind(at++, bound);
  std::vector<ContactListItem> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return Failure("error.contacts.search_failed: " + row.error().text());
    if (!*row) break;
    out.push_back(list_item_of(*stmt));
  }
  if (filter.category) {
    provider::retain_category(out, *filter.category);
    if (limit && out.size() > *limit) out.resize(*limit);
  }
  co_return out;
}

provider::Result<std::vector<ContactListItem>> search_contacts_all_accounts(db::pool::PoolHandle pool, std::string query,
                                                                           std::optional<std::uint32_t> limit) {
  // The index is asked with this trimmed, lowered form; when nothing is left, the call ends before
  // a connection is taken.
  const std::string q = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(query));
  if (q.empty()) co_return std::vector<ContactListItem>{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return Failure("error.contacts.search_failed: " + conn.error().text());
  const std::optional<std::size_t> wanted = limit ? std::optional<std::size_t>(*limit) : std::nullopt;
  auto ids = picker_index::listed_contact_ids(pool, conn->get(), q, wanted);
  if (!ids) co_return Failure("error.contacts.search_failed: " + ids.error());
  if (ids->empty()) co_return std::vector<ContactListItem>{};
  // Only the answered contacts are read; the filters are asked again, so a contact changed since the order was
  // read is left out rather than answered as it no longer is.
  std::string sql = "WITH picked AS (SELECT key AS at, value AS raw_contact_id FROM json_each(?1)) ";
  sql += kSelectItem;
  // CROSS JOIN holds SQLite to this order: the picked ids outside, one contact looked up for each.
  // The key from json_each is the place in the array, so sorting by it gives back the order of the
  // index.
  sql += "FROM picked CROSS JOIN raw_contacts rc ON rc.id = picked.raw_contact_id "
         "JOIN address_books ab ON ab.id = rc.address_book_id AND ab.is_sync = 1 "
         "WHERE rc.deleted = 0 AND rc.has_email = 1 ORDER BY picked.at";
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return Failure("error.contacts.search_failed: " + stmt.error().text());
  std::string ids_text;
  try {
    ids_text = nlohmann::json(*ids).dump();
  } catch (const nlohmann::json::exception& e) {  // an id that is not UTF-8
    co_return Failure(std::string("error.contacts.search_failed: ") + e.what());
  }
  // Contacts dropped by the second check are not replaced, so the answer can be shorter than the
  // limit.
  stmt->bind(1, ids_text);
  std::vector<ContactListItem> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return Failure("error.contacts.search_failed: " + row.error().text());
    if (!*row) break;
    out.push_back(list_item_of(*stmt));
  }
  co_return out;
}

// The counts come from the contacts; the labels read afterwards add names and change no count.
// Without an address book both reads span the account's synchronised books.
provider::Result<std::vector<CategoryCount>> list_contact_categories(db::pool::PoolHandle pool, std::string account_id,
                                                                     std::optional<std::string> address_book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return Failure("error.database.query_failed: contact categories " + conn.error().text());
  std::map<std::string, std::int64_t> counts;
  {
    std::string sql =
        "SELECT rc.categories FROM raw_contacts rc JOIN address_books ab ON ab.id = rc.address_book_id AND ab.is_sync = 1 "
        "WHERE rc.account_id = ? AND rc.deleted = 0 AND rc.categories IS NOT NULL AND rc.categories != ''";
    if (address_book_id) sql += " AND rc.address_book_id = ?";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return Failure("error.database.query_failed: contact categories " + stmt.error().text());
    stmt->bind(1, account_id);
    if (address_book_id) stmt->bind(2, *address_book_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return Failure("error.database.query_failed: contact categories " + row.error().text());
      if (!*row) break;
      // A set per contact, so a name its list holds twice adds one.
      std::set<std::string> names;
      for (auto& name : categories::split_categories(stmt->column_optional_text(0))) names.insert(std::move(name));
      for (const auto& name : names) ++counts[name];
    }
  }
  {
    std::string sql =
        "SELECT DISTINCT g.name FROM contact_groups g JOIN address_books ab ON ab.id = g.address_book_id AND ab.is_sync = 1 "
        "WHERE g.account_id = ? AND g.name != ''";
    if (address_book_id) sql += " AND g.address_book_id = ?";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return Failure("error.database.query_failed: contact groups " + stmt.error().text());
    stmt->bind(1, account_id);
    if (address_book_id) stmt->bind(2, *address_book_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return Failure("error.database.query_failed: contact groups " + row.error().text());
      if (!*row) break;
      // try_emplace leaves an existing entry alone: a label three contacts use stays at 3, an
      // unused one appears with 0.
      counts.try_emplace(stmt->column_text(0), 0);
    }
  }
  std::vector<CategoryCount> out;
  for (auto& [name, count] : counts) out.push_back({name, count});  // std::map: byte order
  co_return out;
}

}  // namespace brimlet::contacts::search

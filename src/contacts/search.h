#pragma once
// The contacts screen's search: every typed word a prefix term of the full-text table (the query syntax
// characters removed, so no input can inject any), and a phone number typed with its usual separators matched
// against the stored numbers stripped of the same separators. Text hits rank before number-only hits.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "contacts/provider.h"

namespace brimlet::contacts::search {

// Empty when nothing searchable is left.
std::string match_expression(std::string_view query);
// The digits of a query made only of digits and ' ', '-', '.', '(', ')', '+'; none below two digits.
std::optional<std::string> phone_digits(std::string_view query);

// `limit` -1 is no limit; a category is filtered after the read, so the limit waits for it.
provider::Result<std::vector<provider::ContactListItem>> search_contacts(db::pool::PoolHandle pool,
                                                                         std::string account_id, std::string query,
                                                                         provider::ListFilter filter,
                                                                         std::optional<std::uint32_t> limit);

// The composer's pickers: contacts with an address, of every account, whose lower-cased name or address contains
// the trimmed, lower-cased query; those where it begins the field or a word first. An empty query reads nothing.
provider::Result<std::vector<provider::ContactListItem>> search_contacts_all_accounts(db::pool::PoolHandle pool,
                                                                                      std::string query,
                                                                                      std::optional<std::uint32_t> limit);

struct CategoryCount {
  std::string name;
  std::int64_t count = 0;
};
// The names in use on the account's live contacts of synchronised books, each counted once per contact, with the
// account's labels added at 0; byte order. Failures are keyed texts.
provider::Result<std::vector<CategoryCount>> list_contact_categories(db::pool::PoolHandle pool, std::string account_id,
                                                                     std::optional<std::string> address_book_id);

}  // namespace brimlet::contacts::search

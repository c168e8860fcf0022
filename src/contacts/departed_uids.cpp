#include "contacts/departed_uids.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"

namespace brimlet::contacts::storage {

std::expected<void, std::string> relist_holders_of_departed_uids_on(db::Connection& conn, const std::string& book_id,
                                                                    const std::set<std::string>& uids) {
  if (uids.empty()) return {};
  // The count the pull reads for the program's own writes stands for any reason its stored version may not: the
  // next pull lists the book whole and takes this one away once it stored the version it read then.
  auto done = db::execute(
      conn,
      db::Cached{"UPDATE address_books SET unlisted_writes = unlisted_writes + 1 WHERE id <> ?1 AND is_sync = 1 AND "
                 "account_id = (SELECT account_id FROM address_books WHERE id = ?1) AND id IN ("
                 "SELECT address_book_id FROM raw_contacts WHERE deleted = 0 AND uid IN "
                 "(SELECT value FROM json_each(?2)))"},
      book_id, nlohmann::json(uids).dump());
  if (!done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace brimlet::contacts::storage

#pragma once
// The composer pickers' substring search over every contact's search row, without reading and lower-casing
// 100,000 rows per keystroke: the lowered names and addresses of one database are held in memory, laid end to end
// in one buffer, and read again only when the full-text table has changed since. A change shows in the table's
// own bookkeeping rows (its segment structure and totals), which every committed insert, update or delete
// rewrites; reading those two rows costs a lookup by key.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::contacts::picker_index {

struct Hit {
  std::string raw_contact_id;
  int rank = 1;  // 0: the text begins the name, the address or a word of them
};

// The search rows holding `lowered_query` (trimmed, lowered, not empty) in " " + lowered name or " " + lowered
// address, in the table's row order. `pool` names the database whose rows `conn` reads. Failures are SQLite texts.
std::expected<std::vector<Hit>, std::string> find(const db::pool::PoolHandle& pool, db::Connection& conn,
                                                  std::string_view lowered_query);

// The contacts the composer's pickers list for `lowered_query`, at most `limit` of them (none: every one): those
// found by find() whose contact is not deleted, has an address and lies in a synchronised book; those ranked 0
// first, then by COALESCE(sort_key, display_name) compared with ASCII case folded, then by id. The order is
// kept in memory with the rows, so a text found in thousands of rows costs no read per hit.
std::expected<std::vector<std::string>, std::string> listed_contact_ids(const db::pool::PoolHandle& pool,
                                                                        db::Connection& conn,
                                                                        std::string_view lowered_query,
                                                                        std::optional<std::size_t> limit);

namespace testing {
// How many times the rows were read into memory, over all databases.
std::size_t loads();
}

}  // namespace brimlet::contacts::picker_index

#pragma once
// The rows of a collection by the member address they are stored at. A row the program created keeps the full URL
// it was sent to, a pulled one the server's href: a listing's href must find both, or a pull's marks (out of date,
// ETag forgotten) miss exactly the rows the user made here.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"

namespace brimlet::calendar::sync {

class RowsByMember {
 public:
  // The rows of `table` ("events" or "todos") in `calendar_id`, read once.
  static db::DbResult<RowsByMember> load(db::Connection& conn, std::string_view table, const std::string& calendar_id);
  // Ids of the rows stored at `href`, in id order; none when no row is.
  const std::vector<std::string>& at(std::string_view href) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> ids_by_key_;
};

// Whether the member at `href` of the collection `calendar_id` is stored as a row of the program's own (an event or a
// to-do, a tombstone too): a copy the program lists so is that row's item, never another item's moved copy.
db::DbResult<bool> stored_as_row(db::Connection& conn, const std::string& calendar_id, std::string_view href);

}  // namespace brimlet::calendar::sync

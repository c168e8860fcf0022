#pragma once
// A card that left one address book's listing may have been moved into another book over a card there of the same
// UID (a MOVE keeps its name and replaces what stands at the target). A server whose book version names the text
// written last gives that book the version it had before when the card moved in holds the text it held: the version
// stored then still matches, though the card under it is another one, under another ETag. So the account's other
// synced books holding a card of such a UID are listed whole at their next pull, once.
#include <expected>
#include <set>
#include <string>

namespace brimlet::db {
class Connection;
}

namespace brimlet::contacts::storage {

// `uids`: those of the cards a pull of `book_id` dropped because its listing no longer names them.
std::expected<void, std::string> relist_holders_of_departed_uids_on(db::Connection& conn, const std::string& book_id,
                                                                    const std::set<std::string>& uids);

}  // namespace brimlet::contacts::storage

#pragma once
// Cards a pull re-read while their row held a change of the user's (unsent, or its push on the way): the pull keeps
// such a row and does not take the copy it read. If the pull then stored the book's version, a push answered after
// another client's later write would leave the row clean under our ETag while the server holds the newer copy, and
// no later pass would list the book to find it.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <set>
#include <string>

#include "db/pool.h"

namespace brimlet::contacts::sync {

// UIDs of the book's cards with a change of the user's not yet settled (dirty or deleted).
asio::awaitable<std::expected<std::set<std::string>, std::string>> uids_with_local_changes(db::pool::PoolHandle pool,
                                                                                          std::string book_id);

// How many of the re-read `uids` a look at the local changes holds back; every one when the look failed.
std::size_t cards_held(const std::set<std::string>& uids,
                       const std::expected<std::set<std::string>, std::string>& changed);

// How many cards of the book stand on a server copy though the listing read at `read_at` (`listed`, read whole)
// did not name them: the rows the stale deletion kept, a change of the user's on them or written after the listing
// was read. The server's deletion of those copies was not taken either, so the book's version must not be stored,
// or a push answered after the listing would leave a card clean under a copy the server no longer holds, and no
// later pass would list the book to find it gone.
asio::awaitable<std::expected<std::size_t, std::string>> cards_kept_out_of_listing(db::pool::PoolHandle pool,
                                                                                  std::string book_id,
                                                                                  const std::set<std::string>& listed,
                                                                                  std::string read_at);

}  // namespace brimlet::contacts::sync

#pragma once
// The fetch step of an address-book pull that already holds cards: the server's members and ETags (only the changes
// since the book's token where the server keeps tokens), compared with the stored rows, and the cards that moved read
// by addressbook-multiget. Anything the server refuses, or an answer that cannot be read, leaves the pull to read
// the whole book instead.
#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"

namespace brimlet::contacts::sync {

struct ChangedCards {
  std::vector<caldav::client::DavResource> resources;  // the cards read again
  std::set<std::string> kept_uids;                     // the rows of cards left as stored
  std::optional<std::string> token;                    // the server's token after this listing
  bool token_refused = false;                          // the stored token is no good any more
};

// None: read the whole book (no stored card yet, or the listing or the multiget failed).
asio::awaitable<std::optional<ChangedCards>> read_changed_cards(db::pool::PoolHandle pool,
                                                                const caldav::client::DavCardDavClient& client,
                                                                std::string href, std::string book_id,
                                                                std::optional<std::string> token);

}  // namespace brimlet::contacts::sync

#pragma once
// The fetch step of an address-book pull that already holds cards: the server's members and ETags (only the changes
// since the book's token where the server keeps tokens), compared with the stored rows, and the cards that moved read
// by addressbook-multiget. Anything the server refuses, or an answer that cannot be read, leaves the pull to read
// the whole book instead.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/member_delta.h"
#include "db/pool.h"

namespace brimlet::contacts::sync {

struct ChangedCards {
  std::vector<caldav::client::DavResource> resources;  // the cards read again
  std::set<std::string> kept_uids;                     // the rows of cards left as stored
  std::optional<std::string> token;                    // the server's token after this listing
  bool token_refused = false;                          // the stored token is no good any more
};

// Otherwise the pull reads the whole book, for the reason given.
asio::awaitable<std::expected<ChangedCards, caldav::member_delta::WholeRead>> read_changed_cards(
    db::pool::PoolHandle pool, const caldav::client::DavCardDavClient& client, std::string href, std::string book_id,
    std::optional<std::string> token);

}  // namespace brimlet::contacts::sync

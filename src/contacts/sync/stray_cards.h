#pragma once
// Cards a pull finds that are an ended run's create the server carried out late (caldav/stray_texts): their text is
// one that run sent without an answer, and no row of the address book holds their UID, because the user's delete of
// that contact has landed since. Such a card is deleted under the ETag it was read with, not stored.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"

namespace brimlet::contacts::sync {

// Takes such cards out of `resources`. How many of them are left on the server (their delete failed or met a newer
// copy, or the rows could not be read): the caller leaves the book's version unstored, so that the next pull reads
// them again.
asio::awaitable<std::size_t> drop_stray_cards(db::pool::PoolHandle pool, const caldav::client::DavCardDavClient& client,
                                              std::string book_id, std::vector<caldav::client::DavResource>& resources);

}  // namespace brimlet::contacts::sync

#pragma once
// A card edit whose card is gone from its address (its update met 412, then 404): another client moved the card into
// another address book, or the server did so itself. Each book the user syncs is asked for the card's UID; the edit
// follows it there only when the copy found is the version the edit is based on (its ETag) or a text of ours whose
// answer never came (caldav::push_machine::moved_copy_to_follow). Then the row takes that book, address and ETag as
// its base, still unsent, and the next re-push sends the edit there. Failing that, the one copy of the UID another
// client's move left where the user syncs (every book answering) is the card in that client's version: the row goes
// there keeping the version the edit was made from, so that the edit's push meets 412 and judges that copy, never
// writing over it. Otherwise nothing moves, and the caller keeps the edit listed as not sent.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "db/pool.h"

namespace brimlet::contacts::sync {

// True when the row now stands on the moved copy; false when nothing was found to follow or a step failed (logged).
// `connection` replaces the program's HTTP client (tests).
asio::awaitable<bool> follow_moved_card(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                        std::string contact_id,
                                        std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

}  // namespace brimlet::contacts::sync

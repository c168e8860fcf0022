#pragma once
// Cards whose stored rows are out of date (the server holds a copy the program could not read: a pull met a card it
// could not parse, or a push's 412 met one and its read was cut): each pull reads them again by themselves, whatever
// the book's version says, until they read, so that one such card costs a pass one small request and is never left
// unread while nobody changes the book. Once a copy reads, a row holding the user's unsent change is judged as a 412
// is: the copy holds the user's own text (a write of ours that landed) and the row is clean under the copy's ETag; or
// it is another client's, which wins, and the user is told. A copy gone from the server is another client's delete.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::contacts::sync {

// The book's out-of-date cards that `resources` (what this pull read already) does not hold, read by one multiget and
// added to it. Answers the cards (as the rows name them) that the server answered it no longer holds; a failed read
// adds nothing and names none.
asio::awaitable<std::vector<std::string>> read_out_of_date_cards(db::pool::PoolHandle pool,
                                                                 const caldav::client::DavCardDavClient& client,
                                                                 std::string book_href, std::string book_id,
                                                                 std::vector<caldav::client::DavResource>& resources);

// The rows of out-of-date cards the server no longer holds, taken as another client's delete: a row without a change
// of the user's goes; one holding the user's change stays with it, no longer marked out of date. Rows written since
// `read_at` are newer than the read and stay as they are. A refusal for good held over such a card is told: the change
// never landed.
asio::awaitable<void> settle_gone_cards(db::pool::PoolHandle pool, std::string book_id, std::vector<std::string> gone,
                                        std::string read_at, std::optional<platform::AppHandle> app);

// The rows holding an unsent change over an out-of-date copy that `resources` now holds readable, judged; another
// client's copy is told to the user (`app`) as the 412 it is, as soon as the row gave way to it.
asio::awaitable<void> judge_out_of_date_card_edits(db::pool::PoolHandle pool, std::string book_id,
                                                   const std::vector<caldav::client::DavResource>& resources,
                                                   std::optional<platform::AppHandle> app);

}  // namespace brimlet::contacts::sync

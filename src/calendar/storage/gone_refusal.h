#pragma once
// A row held as refused because its resource was gone (its push met 404 or 410) keeps an edit the user was told the
// server refused: it is not sent again until the user changes the item, and it stands on no copy the server holds.
// Once a pull finds the server holding the item again (restored at its address, or where another client put it), the
// row gives way to that copy: it is then a clean row like any other, which follows the server's later moves, and the
// item is never listed twice. A newer edit of the user's clears the refusal, and is held as every unsent edit is.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

// A pull stored a server copy of `uid` in `calendar_id`, read at `read_at`: the account's rows of `table` ("events" or
// "todos") of that UID in its other calendars that were refused as gone before that read give way to it. How many
// went.
StoreResult<std::int64_t> give_way_elsewhere_on(db::Connection& conn, std::string_view table,
                                                const std::string& account_id, const std::string& calendar_id,
                                                const std::string& uid, const std::string& read_at);

// Whether the user deleted `uid` in `calendar_id` while its rows were refused as gone: the tombstone then stands on
// no copy the server holds, and the version it names is only what the address held before another client emptied it.
// False too when the rows cannot be read.
asio::awaitable<bool> deleted_while_gone(db::pool::PoolHandle pool, std::string calendar_id, std::string uid);

// Whether the user edited `uid` in `calendar_id` while its rows were refused as gone: the edit, like such a delete,
// stands on no copy the server holds.
asio::awaitable<bool> edited_while_gone(db::pool::PoolHandle pool, std::string calendar_id, std::string uid);

}  // namespace brimlet::calendar::storage

#pragma once
// After a 412 over another client's copy, read whole: the rows the push was about give up their edit and take that
// copy, its text and its ETag, in one transaction. No kill between the two can then leave the dropped edit listed
// as the server's copy, and the user's next edit goes over the copy read. Rows edited since the push read them keep
// their newer edit (which meets the same 412 in its turn).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "caldav/errors.h"
#include "calendar/storage/push_columns.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// Where the copy lives: the rows' calendar, the resource's href, and the account's base URL (attachment links).
struct CopyPlace {
  std::string calendar_id;
  std::string href;
  std::string base_url;
};

// True when at least one row gave way. Without a copy (a 412 judged on no read) the rows only give way, and the
// next pull brings the server's copy. A copy that cannot be stored gives way to nothing: the rows are held out of
// date, their edit kept unsent, and false is answered.
asio::awaitable<std::expected<bool, std::string>> take_server_copy_events(db::pool::PoolHandle pool,
                                                                        std::vector<storage::RowStamp> stamps,
                                                                        CopyPlace place,
                                                                        std::optional<caldav::errors::ServerCopy> copy);
asio::awaitable<std::expected<bool, std::string>> take_server_copy_todo(db::pool::PoolHandle pool, std::string todo_id,
                                                                      std::string read_updated_at, CopyPlace place,
                                                                      std::optional<caldav::errors::ServerCopy> copy);

}  // namespace brimlet::calendar::sync

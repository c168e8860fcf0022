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

// The copy read is what the server holds after the rows' own text landed (our write, or another client's change made
// after it): nothing of the user's was lost to it, and the rows the push sent take it as a pull takes a newer copy,
// clean under its ETag, their kept texts settled, nothing told. Rows edited since keep their newer edit; the other
// items of a shared resource take the copy as a pull would, an unsent edit of theirs kept. A copy that cannot be
// stored holds the rows out of date, as above. True when at least one row took it.
asio::awaitable<std::expected<bool, std::string>> take_copy_clean_events(db::pool::PoolHandle pool,
                                                                       std::vector<storage::RowStamp> stamps,
                                                                       CopyPlace place, caldav::errors::ServerCopy copy);
asio::awaitable<std::expected<bool, std::string>> take_copy_clean_todo(db::pool::PoolHandle pool, std::string todo_id,
                                                                     std::string read_updated_at, CopyPlace place,
                                                                     caldav::errors::ServerCopy copy);

// Another client's copy of a resource several UIDs share, read after a 412, taken by the rows of its UIDs other than
// `uid` as a pull takes it (an unsent edit of theirs kept), before an edit of `uid` goes onto that copy: that write
// carries their parts as the copy holds them, and their rows must hold those parts too, or the next write of the
// resource (under the version ours left) would carry their older texts over the other client's change. `url` is the
// resource's full address; the rows' own href is read from the rows of `uid`.
asio::awaitable<std::expected<void, std::string>> take_copy_for_sharers(db::pool::PoolHandle pool,
                                                                        std::string calendar_id, std::string uid,
                                                                        std::string url, caldav::errors::ServerCopy copy);

}  // namespace brimlet::calendar::sync

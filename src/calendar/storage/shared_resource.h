#pragma once
// A resource that holds several UIDs is stored as one part per UID (each row keeps its own); a write of one UID
// must carry the others too, or the server would lose them.
#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

// Other UIDs' parts a write carries in place of what their rows hold: UID -> the server's part (none: the server
// holds no part of that UID, and the write carries none).
using PartsInPlace = std::map<std::string, std::optional<std::string>>;

// The text to PUT at `url` for a change of `uid`: `own` with the stored parts of every other live UID of the
// calendar at the same address added (or the part `in_place` names for it), or `own` unchanged when no other UID
// shares it.
asio::awaitable<StoreResult<std::string>> resource_text_for_put(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string url, std::string uid, std::string own,
                                                                 PartsInPlace in_place = {});

// What stays at `url` once `uid` is gone: the stored parts of the calendar's other live UIDs there (or the parts
// `in_place` names), put together; none when no other UID shares the address (the resource itself is then deleted).
asio::awaitable<StoreResult<std::optional<std::string>>> resource_text_without(db::pool::PoolHandle pool,
                                                                               std::string calendar_id, std::string url,
                                                                               std::string uid,
                                                                               PartsInPlace in_place = {});

// The other UIDs at `url` whose rows hold an edit the server has not taken (unsent, in flight or refused), or stand
// on another version of the resource than the rows of `uid` (a write of ours laid onto another client's copy of the
// resource leaves the others' rows where they were): their text is not the server's, and a write of the resource for
// another UID must not carry it.
asio::awaitable<StoreResult<std::vector<std::string>>> unsent_sharers(db::pool::PoolHandle pool,
                                                                     std::string calendar_id, std::string url,
                                                                     std::string uid);

// After a write of the resource at `url` for `uid`, the other UIDs' rows there name its new version: clean rows as
// their ETag, rows with an unsent edit as the version that edit now goes over (their next PUT carries every part).
// Without it their next write or delete would be refused as made over a version the server no longer has. Clean rows
// on another version than the one the write went over (`went_over`; none: the version the live rows of `uid` stand
// on) keep theirs, and so do unsent edits made on another: the write carried their parts as the server held them,
// not their own texts.
asio::awaitable<StoreResult<void>> share_resource_etag(db::pool::PoolHandle pool, std::string calendar_id,
                                                       std::string url, std::string uid,
                                                       std::optional<std::string> etag,
                                                       std::optional<std::string> went_over = std::nullopt);

// The version of the resource at `url` the rows of `uid` stand on: the ETag of a clean row, else the base an unsent
// edit was made on; none when no row of it was ever acknowledged by the server.
asio::awaitable<StoreResult<std::optional<std::string>>> stored_base_etag(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, std::string url,
                                                                         std::string uid);

// The server's texts of the versions the unsent edits of `uid` in the calendar were made on (their bases): none for
// a row that is clean or whose base is not known.
asio::awaitable<StoreResult<std::vector<std::string>>> edit_base_texts(db::pool::PoolHandle pool,
                                                                      std::string calendar_id, std::string uid);

// After a write of `uid`'s text (`sent`, alone or in its whole resource) the server answered with `landed`, while the user edited the item again: the
// newer edit now goes over that version, whose part of `uid` is the text that landed, so that text is its base (the
// store dropped the older base as the version moved on). Without it a 412 over another item's change of a shared
// resource would find our own landed text unknown and give the user's newer edit up as a conflict.
asio::awaitable<StoreResult<void>> base_newer_edit_on_landed(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::string uid, std::string landed, std::string sent);

// The same for a to-do, whose rows are its own whatever other items share its UID's resource: the row `todo_id`.
asio::awaitable<StoreResult<void>> base_newer_todo_edit_on_landed(db::pool::PoolHandle pool, std::string todo_id,
                                                                  std::string uid, std::string landed,
                                                                  std::string sent);

}  // namespace brimlet::calendar::storage

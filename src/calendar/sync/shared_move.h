#pragma once
// Moving one event or to-do out of a resource that other items share with it. A WebDAV MOVE takes the whole
// resource, so the source calendar would lose every other item in it. Instead the item's own part is created at
// the target and the source resource is written again without it, under the ETag its rows know: a change the
// server took in the meantime is not overwritten, the move is refused and the target copy taken back.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "calendar/storage/move_state.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

struct SharedMoveArgs {
  db::pool::PoolHandle pool;
  caldav::client::DavCredentials credentials;
  std::string calendar_id;  // the source calendar
  std::string stored_url;   // the resource's url as its rows keep it
  std::string uid;          // the event or to-do that moves
  std::string target_url;   // full URL of the new resource
};

struct NotShared {};  // no other item lives at the source: the caller moves the resource whole
struct MovedOut {
  std::optional<std::string> target_etag;
};
using SharedMove = std::variant<NotShared, MovedOut>;

// An error text leaves the server as it was (the target copy deleted again); "412 Precondition Failed" in it means
// the source changed on the server since the last pull, or the target holds another client's copy of the item, which
// is kept (one that cannot be read lists the item out of date). A copy of ours found at the target is taken as put.
asio::awaitable<std::expected<SharedMove, std::string>> move_out_of_shared_resource(SharedMoveArgs args);

// The server step of a move: the item's own part out of a shared resource as above, or else the whole resource
// with a WebDAV MOVE; on a server that refuses MOVE, by the server's copy put at the target and the source deleted
// under that copy's ETag, the target copy taken back when the delete is refused. A MOVE refused because the target
// already holds the text the source holds, a copy no row stands for, ends there, the source deleted under the version
// it was read with.
// The ETag at the target when the server named one.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> move_item_on_server(SharedMoveArgs args);

// Just before the server step: whether the server's copy at the source, read whole, is still the version the rows
// were made from (`version`, its text as the server holds it). A MOVE carries whatever the source holds, which may be
// another client's newer copy: only when it held ours does the ETag the move answers name the copy the rows stand on
// (a server may tag a resource anew where it lands).
struct SourceLook {
  storage::MovedCopy copy = storage::MovedCopy::unknown;
  std::optional<std::string> version;
  std::string text;
};
asio::awaitable<SourceLook> source_holds_rows_version(SharedMoveArgs args);

// Just after the server step, the rows still at the source: whether the copy at the target (`etag`, as the step
// answered it) is still known to be ours. The look and the MOVE are two requests: another client may write the
// source between them, and the MOVE carries that copy along. An answer naming the version the look found keeps what
// the look said; another ETag, or none, is ours only when a read of the target finds the text the look read there
// (`etag` then names what was read). A move out of a shared resource put our own part there: ours, whatever the look.
asio::awaitable<storage::MovedCopy> moved_copy_as_checked(SharedMoveArgs args, SourceLook look,
                                                          std::optional<std::string>& etag);

// The texts of the item `uid` in `calendar_id` sent without an answer: a to-do's own, else the event series'. None
// on a store failure (logged by the store).
asio::awaitable<std::vector<std::string>> unanswered_texts_of(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string uid);

// A delete that found nothing at the rows' address (404), or was refused there (412, `at_old`), of an item whose move
// was never settled (storage::record_unsettled_move): the server may hold the item at the move's target. The copy
// there is deleted, under the ETag it was read with, when it is the item's own (the version its rows are based on,
// their text, or a text of ours whose answer never came) and the program does not list it as a row of its own (then
// it is that row's item); another client's copy, or nothing, is left as it is, and the delete ends as it did at the
// old address (a 404: done). A target that cannot be read decides nothing: the delete stays pending, a failure
// without an answer, and is sent again. Without an unsettled move the old address's answer stands: a 404 is done,
// whoever removed the item, and nothing else is looked for.
asio::awaitable<caldav::client::DoneResult> delete_where_moved(db::pool::PoolHandle pool,
                                                               caldav::client::DavCredentials credentials,
                                                               std::string calendar_id, std::string uid,
                                                               std::optional<caldav::errors::DavFailure> at_old);

}  // namespace brimlet::calendar::sync

#pragma once
// The text of a row's last update whose answer never came (a crash or a lost connection between send and answer).
// When a later push of the row meets a 412, a server copy holding that text is our own earlier write: the newer
// edit goes over it, where a copy of another client (the same UID, another text) still wins over the edit.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "caldav/client/put_precondition.h"
#include "db/pool.h"

namespace brimlet::caldav::unanswered_put {

// Which rows one resource's push writes: every row of an event series (calendar id and UID), or one to-do or
// contact row (its id, `second` empty).
enum class Rows { event_series, todo, contact };

struct Key {
  Rows rows;
  std::string first;
  std::string second;
};

// Before a PUT of `text`: the earlier unanswered text, if any. It stays kept (the older write may be the one the
// server holds); `text` is kept only when there was none. A store failure is logged and the push goes on without.
asio::awaitable<std::optional<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text);
// The same for a PUT under `precondition`, when it is an update (If-Match); a create keeps nothing.
asio::awaitable<std::optional<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text,
                                                       const client::PutPrecondition& precondition);

// An answer settled the push (done, refused for good, or the server's copy won): the kept text goes. A push that
// landed while the row was written again (`etag` of the answer, its stamp withheld) leaves that newer edit based
// on the version it landed as. A store failure is logged.
asio::awaitable<void> settle(db::pool::PoolHandle pool, Key key, std::optional<std::string> etag);
// After a failed push: settled when the server refused the text for good (it holds none of it); kept otherwise, as
// the server may have carried out a request whose answer is a 5xx or never came.
asio::awaitable<void> settle_after(db::pool::PoolHandle pool, Key key, int status);

}  // namespace brimlet::caldav::unanswered_put

#pragma once
// The event calendar an account starts with, chosen while it has none: the calendar the server names as the
// user's default, else the first listed collection that holds events. Only when neither tells does the store's
// own rule (the oldest row) choose: a home whose first-listed collection is an empty one, or a to-do list the
// server reports as taking events too, would otherwise leave the user's events off.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// A failed lookup is logged and leaves the choice to the store's rule.
asio::awaitable<void> choose_event_default(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                           std::string account_id,
                                           const std::vector<caldav::client::DavCollection>& collections);

}  // namespace brimlet::calendar::sync

namespace brimlet::calendar::sync {

// The to-do list an account starts with on a server that types no collection for to-dos alone (one that reports
// every collection as taking events and to-dos), where the store's rule finds none: the first listed collection
// that holds to-dos (asked of the server for a collection that is off, read from the store for one that is on).
// Its url when it became the default now, so that the pass switches it on and pulls it as a new default. A failed
// lookup is logged and that collection passed over.
// The choice is made once: when `collections_new` (the sign-in's discovery, or a pass that met collections no row
// had), or while an earlier choice is unsettled because a lookup failed. Asking every switched-off collection at
// every pass would cost a query each for as long as the user keeps no to-dos.
asio::awaitable<std::optional<std::string>> choose_todo_default(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, std::string account_id,
    const std::vector<caldav::client::DavCollection>& collections, bool collections_new);

}  // namespace brimlet::calendar::sync

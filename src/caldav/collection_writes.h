#pragma once
// The program's own writes to a DAV collection, counted with the collection's row. A stored collection version
// (getetag, getctag) stands for "nothing changed since the pull read it" only while no write of ours went to the
// collection after that read: another client's undo or restore can bring the server back to exactly the stored
// version, though the program, which took its own write, no longer holds that state. So every PUT, DELETE and MOVE
// counts once before it goes out and once when it has ended (answered or not: a write whose answer was lost may
// have been carried out), and a pull lists the collection while the count is above 0 and takes away, when it
// stores the version it read, what it saw before that read. A write still on its way while a pull ran leaves the
// count above 0 for the next pull.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/sync_tokens.h"
#include "db/pool.h"

namespace brimlet::caldav::collection_writes {

// The store the counts are kept in; without one (a client used alone) nothing is counted.
void keep_in(db::pool::PoolHandle pool);

// Whether a request of `method` changes what a collection holds.
bool is_write(std::string_view method);

// One count for the collection that `url` (a member's address, absolute or a path) is directly in, of every account
// that syncs it; a failure to count is logged.
asio::awaitable<void> note(std::string url);

// The writes counted for the collection since its stored version was read; none when they cannot be read (the pull
// then lists the collection and takes nothing away).
asio::awaitable<std::optional<std::int64_t>> unlisted(db::pool::PoolHandle pool, sync_tokens::Collection collection);

// After a pull stored a version read once `seen` writes were counted: those no longer stand against it.
asio::awaitable<void> settle(db::pool::PoolHandle pool, sync_tokens::Collection collection, std::int64_t seen);

}  // namespace brimlet::caldav::collection_writes

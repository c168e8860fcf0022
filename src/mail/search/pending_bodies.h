#pragma once
// Bodies whose text enters the search index after the open that saved them has answered. Tokenising a long body
// and writing its index pages costs more than downloading it, and the reader is waiting for the message, not for
// the index. The save records the message in a durable waiting list inside its own transaction; a background
// step indexes the waiting bodies a few at a time and removes them from the list in the transaction that indexes
// them. Every search first takes in what is still waiting, and the start-up backfill does the same after an end
// of the process, so no saved body is ever missing from a search.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::mail::search {

// Puts the message on the waiting list, in the caller's transaction.
std::expected<void, db::DbError> defer_body_index_in_conn(db::Connection& conn, const std::string& message_id);

// Indexes every waiting body, a few per transaction, each with the text its body row holds when it is indexed.
// Returns how many bodies it indexed. Failure text: "error.database.insert_failed: fts <error>".
asio::awaitable<std::expected<std::int64_t, std::string>> index_pending_bodies(db::pool::PoolHandle pool);

// What a search runs before it matches: the waiting bodies, if any, indexed now. A failure is logged and the search
// goes on with the index as it is.
asio::awaitable<void> index_pending_before_search(db::pool::PoolHandle pool);

// Held by an open that downloads a body, from its start to its answer: the background step waits while any is
// held, so that it never holds the write lock when an open comes to save (a save that meets the lock waits for
// the whole indexing transaction, which would cost the reader more than indexing in the save would).
class OpenInProgress {
 public:
  OpenInProgress();
  ~OpenInProgress();
  OpenInProgress(const OpenInProgress&) = delete;
  OpenInProgress& operator=(const OpenInProgress&) = delete;
};

// Starts index_pending_bodies on `executor` unless a run for this pool is under way, in which case that run goes
// round once more. The run starts once no open is in progress. With the list empty it merges the index's segments
// when they are due (see segment_merge.h), a step at a time, taking in bodies saved meanwhile between steps. Failures are logged; what is left waits for the next run, search or start.
void schedule_pending_body_index(db::pool::PoolHandle pool, asio::any_io_executor executor);

// Runs of the background step under way (tests wait for zero).
std::size_t pending_body_runs();

}  // namespace brimlet::mail::search

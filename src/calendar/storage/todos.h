#pragma once
// Todo rows: the upsert under the same convergence rule as events, and the compare-and-set steps of a todo push.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

struct TodoValues {
  std::string calendar_id, account_id, uid;
  std::optional<std::string> etag, url, summary, description, due, start_date, location, rrule, exdate, status,
      completed, ical_data;
  std::int64_t priority = 0;
  bool dirty = false;
  std::optional<std::string> read_at;  // as EventValues::read_at
};

asio::awaitable<StoreResult<std::string>> save_todo(db::pool::PoolHandle pool, TodoValues todo);
// The same upsert on a connection the caller may hold inside its own transaction.
StoreResult<std::string> save_todo_on_conn(db::Connection& conn, const TodoValues& todo);
// Saves that stand or fall together (one transaction); the ids in the order given.
asio::awaitable<StoreResult<std::vector<std::string>>> save_todos_together(db::pool::PoolHandle pool,
                                                                         std::vector<TodoValues> todos);
asio::awaitable<StoreResult<std::optional<std::string>>> get_todo_updated_at(db::pool::PoolHandle pool, std::string id);
// False (and an information line) when the row changed since `read_updated_at`.
asio::awaitable<StoreResult<bool>> set_todo_etag_cas(db::pool::PoolHandle pool, std::string id,
                                                     std::string read_updated_at, std::optional<std::string> etag);
// The same on `conn`, in its caller's transaction.
// `copy_etag`: the ETag of the server's copy the caller stores over the row in the same transaction.
StoreResult<bool> claim_server_wins_todo_on(db::Connection& conn, const std::string& id,
                                            const std::string& read_updated_at,
                                            const std::optional<std::string>& copy_etag = std::nullopt);
asio::awaitable<StoreResult<bool>> claim_server_wins_todo(db::pool::PoolHandle pool, std::string id,
                                                          std::string read_updated_at);
// A deleted, dirty row standing for a Google task that a move could not remove from its old list, so that the
// account's next Tasks push deletes it. A row already holding (calendar, uid) is marked so instead.
asio::awaitable<StoreResult<void>> insert_todo_delete_tombstone(db::pool::PoolHandle pool, std::string calendar_id,
                                                                std::string account_id, std::string uid,
                                                                std::optional<std::string> etag,
                                                                std::optional<std::string> url);

}  // namespace brimlet::calendar::storage

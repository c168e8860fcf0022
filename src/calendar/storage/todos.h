#pragma once
// Todo rows: the upsert under the same convergence rule as events, and the compare-and-set steps of a todo push.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/storage/folders.h"
#include "db/pool.h"
#include "db/row_version.h"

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
// What an edit of a todo reads of its row (the values the request leaves as stored, the text it is laid over, the
// ETag its push sends under), as db::read_row_version reads it; the push state is left out as for events.
inline constexpr db::VersionColumns kTodoEditVersion{
    "todos",
    "calendar_id, uid, url, etag, last_known_etag, push_refused_status, out_of_date, dirty, deleted, ical_data, "
    "status, completed, rrule, exdate, due, start_date"};
asio::awaitable<StoreResult<std::optional<std::string>>> todo_edit_version(db::pool::PoolHandle pool,
                                                                          std::string row_id);
// A user's edit of the row `row_id` they read at `version` (todo_edit_version), stored in that row.
asio::awaitable<StoreResult<db::EditSave>> save_edit_of_todo(db::pool::PoolHandle pool, std::string row_id,
                                                             std::string version, TodoValues todo);
// The same upsert on a connection the caller may hold inside its own transaction.
StoreResult<std::string> save_todo_on_conn(db::Connection& conn, const TodoValues& todo);
// Saves that stand or fall together (one transaction); the ids in the order given.
asio::awaitable<StoreResult<std::vector<std::string>>> save_todos_together(db::pool::PoolHandle pool,
                                                                         std::vector<TodoValues> todos);
asio::awaitable<StoreResult<std::optional<std::string>>> get_todo_updated_at(db::pool::PoolHandle pool, std::string id);
// A CalDAV delete of the user's that the server carried out (or found done): the row `id` goes, and another client's
// copy here still holding its UID is read again at the next pull.
asio::awaitable<StoreResult<void>> hard_delete_deleted_todo(db::pool::PoolHandle pool, std::string id);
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

#pragma once
// The guards a todo or folder write asks before it stores anything, and the lookups several calendar commands
// share. Guards only read; each lets the caller go on or gives the error the command answers unchanged.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "calendar/storage/identity.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

// VALIDATION "error.calendar.read_only_write_blocked" for a read-only todo list or folder.
asio::awaitable<Checked<void>> ensure_folder_not_read_only(db::pool::PoolHandle pool, std::string calendar_id,
                                                           std::string label, FolderWrite write = FolderWrite::new_item);
// A todo id that matches no row passes: telling a missing todo apart is the caller's concern.
asio::awaitable<Checked<void>> ensure_todo_folder_not_read_only(db::pool::PoolHandle pool, std::string todo_id,
                                                                std::string label);
// An item of a folder the server no longer has ("todo" by its id, "event" by its series' uid) is dropped here, and
// the folder with its last unsent item; false when the folder is on the server and the command goes on.
asio::awaitable<Checked<bool>> drop_if_folder_removed(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string account_id, std::string_view kind,
                                                      std::string calendar_id, std::string key);
// The source folder of a move goes once the item moved out was its last unsent one (when the server removed it).
asio::awaitable<void> drop_source_if_removed_and_empty(db::pool::PoolHandle pool, std::string calendar_id);
// None when no todo has that id.
asio::awaitable<Checked<std::optional<std::string>>> todo_account_id(db::pool::PoolHandle pool, std::string todo_id);
// The pair (identity email, account email) under which the account acts in that calendar; none when the account is
// gone; DATABASE "error.database.query_failed" when the read fails.
asio::awaitable<Checked<std::optional<brimlet::calendar::storage::CalendarIdentity>>> event_calendar_identity(
    db::pool::PoolHandle pool, std::string account_id, std::string calendar_id);

}  // namespace brimlet::commands::calendar

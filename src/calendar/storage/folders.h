#pragma once
// The `calendars` table: an account's folders in display order, saves of folders found on a server, deletes that
// never take unsent edits with them, the default event calendar and default todo list, the sync switch and the
// folder's identity. Errors are the database's texts.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/models.h"
#include "calendar/storage/identity.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

template <typename T>
using StoreResult = std::expected<T, std::string>;

struct SaveCalendar {
  std::string account_id, name, url;
  std::optional<std::string> ctag, color, calendar_type, timezone;
  bool is_shared = false, is_shared_owner = false;
  std::optional<std::string> owner_email;
};

enum class TypeFilter { event, todo };  // "calendar_type IN ('event', 'mixed')" / "calendar_type = 'todo'"

asio::awaitable<StoreResult<std::vector<models::Calendar>>> list_calendars(db::pool::PoolHandle pool,
                                                                          std::string account_id);
// The folder's id, new or existing.
asio::awaitable<StoreResult<std::string>> save_calendar(db::pool::PoolHandle pool, SaveCalendar folder);
// None when the row is gone; otherwise how many unsent rows keep it (at least 1).
asio::awaitable<StoreResult<std::optional<std::int64_t>>> delete_calendar_unless_unpushed(db::pool::PoolHandle pool,
                                                                                          std::string calendar_id);
// The access level of a folder the server no longer lists that still holds items which never reached it
// (calendar/storage/removed_calendar.h).
inline constexpr std::string_view kRemovedFromServer = "removed";
asio::awaitable<StoreResult<void>> ensure_default_calendar(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<StoreResult<void>> ensure_default_event_calendar(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<StoreResult<void>> ensure_default_todo_calendar(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<StoreResult<void>> assign_default_in_group(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string calendar_id, TypeFilter filter);
asio::awaitable<StoreResult<void>> promote_calendar_sync_once(db::pool::PoolHandle pool, std::string calendar_id);
asio::awaitable<StoreResult<void>> set_calendar_sync(db::pool::PoolHandle pool, std::string calendar_id, bool enabled);
// None when the account does not exist.
asio::awaitable<StoreResult<std::optional<CalendarIdentity>>> calendar_identity_email(db::pool::PoolHandle pool,
                                                                                      std::string calendar_id,
                                                                                      std::string account_id);

}  // namespace brimlet::calendar::storage

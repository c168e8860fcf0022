/*
 * Keeps two replaceable callbacks in one process-wide record and lets coroutines run them. Each
 * call copies its callback under the mutex, then awaits the copy with the mutex released. With no
 * callback installed, listing falls through to the server fetch, while the sync switch returns an
 * error.
 */
#include "calendar/invitations/notifications.h"

#include <mutex>

#include "calendar/invitations/notification_fetch.h"

namespace brimlet::calendar::invitations {
namespace {

struct Entries {
  std::mutex mutex;
  FetchNotificationsFn fetch;
  ApplyCalendarSyncFn apply;
};
// Allocated on first use and never deleted, so the mutex and callbacks stay usable while other
// static objects are destroyed at exit.
Entries& entries() {
  static auto* e = new Entries;
  return *e;
}

}  // namespace

std::string_view label(FolderType type) { return type == FolderType::Todo ? "Todo" : "Calendar"; }

void install_fetch_notifications(FetchNotificationsFn fn) {
  std::lock_guard lock(entries().mutex);
  entries().fetch = std::move(fn);
}

void install_apply_calendar_sync(ApplyCalendarSyncFn fn) {
  std::lock_guard lock(entries().mutex);
  entries().apply = std::move(fn);
}

asio::awaitable<std::expected<std::vector<CalendarShareNotification>, error::IpcError>> fetch_notifications(
    db::pool::PoolHandle pool, std::string account_id) {
  FetchNotificationsFn fetch;
  {
    // The inner scope ends the lock before the co_await: a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine can resume on another one.
    std::lock_guard lock(entries().mutex);
    fetch = entries().fetch;
  }
  if (!fetch) {
    auto fetched = co_await fetch_share_notifications(std::move(pool), std::move(account_id));
    co_return fetched;
  }
  auto listed = co_await fetch(std::move(pool), std::move(account_id));
  co_return listed;
}

asio::awaitable<std::expected<void, error::IpcError>> apply_calendar_sync(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, bool enable,
                                                                         std::string caller) {
  ApplyCalendarSyncFn apply;
  {
    std::lock_guard lock(entries().mutex);
    apply = entries().apply;
  }
  if (!apply) co_return std::unexpected(error::IpcError::internal_with_detail("error.internal.unknown", "calendar folder sync switch not installed"));
  auto applied = co_await apply(std::move(pool), std::move(calendar_id), enable, std::move(caller));
  co_return applied;
}

}  // namespace brimlet::calendar::invitations

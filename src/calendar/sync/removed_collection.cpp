/*
 * Turns the store's answer about one item's collection into a yes or no for the caller: true ends
 * the push, false lets it go on. The hold itself is made by the storage call; the code here logs
 * it and tells the page.
 */
#include "calendar/sync/removed_collection.h"

#include "caldav/errors.h"
#include "calendar/storage/removed_calendar.h"
#include "calendar/sync/push_failure.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {

asio::awaitable<bool> hold_push_of_removed_collection(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string_view kind, std::string calendar_id, std::string key) {
  constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync";
  auto held = co_await storage::hold_if_calendar_removed(pool, kind, calendar_id, key);
  if (!held) {
    logging::warn(kLog, "[CalDAV] 삭제된 컬렉션 확인 실패 — push 진행: calendar_id={} err={}", calendar_id, held.error());
    co_return false;
  }
  // The read worked but held nothing, so the push goes on without a log line.
  if (!*held) co_return false;
  logging::info(kLog, "[CalDAV] 서버에서 삭제된 컬렉션의 항목 — push 보류: calendar_id={} kind={} id={}", calendar_id, kind,
                (*held)->id);
  // Without an app handle the hold still stands and true is still returned; only the page goes
  // untold. The id sent is the held row's, since `key` may be a series' uid.
  if (app)
    emit_calendar_sync_failed(*app, (*held)->id, kind, (*held)->op,
                              caldav::errors::DavFailure{static_cast<int>((*held)->status),
                                                         "error.calendar.collection_removed: 서버에서 삭제된 컬렉션 — "
                                                         "다른 캘린더로 옮기면 전송됨"});
  co_return true;
}

}  // namespace brimlet::calendar::sync

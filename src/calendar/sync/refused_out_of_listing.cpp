/*
 * Deals with local edits the server refused for good when the item may now live in another
 * collection. One coroutine starts from the calendar that lost the item: it compares the refused
 * rows with what the listing held and hands each missing uid to follow_refused_edit. The other
 * starts from the calendar where rows arrived and invalidates the ctag of the account's other
 * synced calendars that hold a refused edit of the same uid, so they are looked at again. Both
 * gather their work in a scope that ends the connection's use before the slower awaits begin.
 */
#include "calendar/sync/refused_out_of_listing.h"

#include <vector>

#include "caldav/push_gate.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_state.h"
#include "calendar/sync/moved_resource.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {

asio::awaitable<void> follow_refused_edits_out_of_listing(db::pool::PoolHandle pool,
                                                          const caldav::client::DavCalDavClient& client,
                                                          std::string calendar_id,
                                                          const std::set<std::string>* listed_events,
                                                          const std::set<std::string>* listed_todos) {
  std::vector<std::pair<storage::ItemKind, std::string>> lost;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return;
    for (const auto kind : {storage::ItemKind::event, storage::ItemKind::todo}) {
      const auto* listed = kind == storage::ItemKind::event ? listed_events : listed_todos;
      // A null set means this kind was not listed, so nothing can be concluded from absence; an
      // empty set means nothing was listed, and every refused edit of the kind counts as lost.
      if (!listed) continue;
      const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
      // COALESCE keeps rows with no stored status: NULL NOT IN (404, 410) is NULL in SQL and would
      // drop them. DISTINCT makes several rows sharing a uid one follow.
      auto uids = db::query_texts(conn->get(),
                                  "SELECT DISTINCT uid FROM " + table +
                                      " WHERE calendar_id = ? AND dirty = 1 AND deleted = 0 AND push_status = ? AND "
                                      "COALESCE(push_refused_status, 0) NOT IN (404, 410) AND url IS NOT NULL",
                                  calendar_id, std::string(caldav::push_gate::kRefusedForGood));
      if (!uids) co_return;
      // With refused uids a and b and a listing of only a, b alone is followed.
      for (auto& uid : *uids)
        if (!listed->contains(uid)) lost.emplace_back(kind, std::move(uid));
    }
  }
  const caldav::client::DavCredentials creds{client.base_url(), client.username(), client.auth()};
  for (const auto& [kind, uid] : lost) {
    const auto follow = co_await follow_refused_edit(pool, creds, kind, calendar_id, uid);
    logging::info("brimlet_desktop_lib::calendar::sync::refused_out_of_listing",
                  "[Sync] collection={} 거부된 편집의 항목이 목록에 없음 uid={} followed={}", calendar_id, uid,
                  follow == Follow::followed);
  }
}

asio::awaitable<void> look_again_for_refused_edits_of_arrivals(db::pool::PoolHandle pool, std::string calendar_id,
                                                               std::string read_at) {
  constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync::refused_out_of_listing";
  std::vector<std::string> waiting;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return;
    for (const std::string table : {"events", "todos"}) {
      // Here n is the arrived row and o the refused edit elsewhere. The >= also takes a row
      // created at exactly read_at.
      auto found = db::query_texts(
          conn->get(),
          "SELECT DISTINCT o.calendar_id FROM " + table + " n JOIN calendars nc ON nc.id = n.calendar_id JOIN " +
              table + " o ON o.uid = n.uid AND o.calendar_id <> n.calendar_id JOIN calendars oc ON oc.id = "
              "o.calendar_id AND oc.account_id = nc.account_id AND oc.is_sync = 1 WHERE n.calendar_id = ? AND "
              "n.created_at >= ? AND o.dirty = 1 AND o.deleted = 0 AND o.push_status = ? AND "
              "COALESCE(o.push_refused_status, 0) NOT IN (404, 410) AND o.url IS NOT NULL",
          calendar_id, read_at, std::string(caldav::push_gate::kRefusedForGood));
      // A failure on the second table also drops what the first one found, so no ctag is touched.
      if (!found) {
        logging::warn(kLog, "[Sync] 거부된 편집 재조회 대상 읽기 실패 collection={} err={}", calendar_id,
                      found.error().text());
        co_return;
      }
      waiting.insert(waiting.end(), found->begin(), found->end());
    }
  }
  for (const auto& other : waiting) {
    // One calendar's failure is logged and the rest still get their turn.
    auto invalidated = co_await storage::invalidate_calendar_ctag(pool, other);
    if (!invalidated)
      logging::warn(kLog, "[Sync] ctag 무효화 실패 calendar_id={} err={}", other, invalidated.error());
    else
      logging::info(kLog, "[Sync] 거부된 편집의 항목 사본이 collection={} 에 도착 — calendar_id={} 다시 살펴봄",
                    calendar_id, other);
  }
}

}  // namespace brimlet::calendar::sync::collection_pull

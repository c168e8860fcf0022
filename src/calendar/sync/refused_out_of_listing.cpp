#include "calendar/sync/refused_out_of_listing.h"

#include <vector>

#include "caldav/push_gate.h"
#include "calendar/storage/move_state.h"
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
      if (!listed) continue;
      const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
      auto uids = db::query_texts(conn->get(),
                                  "SELECT DISTINCT uid FROM " + table +
                                      " WHERE calendar_id = ? AND dirty = 1 AND deleted = 0 AND push_status = ? AND "
                                      "COALESCE(push_refused_status, 0) NOT IN (404, 410) AND url IS NOT NULL",
                                  calendar_id, std::string(caldav::push_gate::kRefusedForGood));
      if (!uids) co_return;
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

}  // namespace brimlet::calendar::sync::collection_pull

#include "calendar/sync/stray_members.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/stray_texts.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kStrayLog = "brimlet_desktop_lib::calendar::sync::stray_members";

// Whether an event or a to-do of the calendar, deleted or not, holds one of `uids`.
asio::awaitable<std::expected<bool, std::string>> rows_stand_for(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::set<std::string> uids) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string listed = nlohmann::json(uids).dump();
  const char* sql =
      "SELECT (SELECT COUNT(*) FROM events WHERE calendar_id = ?1 AND uid IN (SELECT value FROM json_each(?2))) + "
      "(SELECT COUNT(*) FROM todos WHERE calendar_id = ?1 AND uid IN (SELECT value FROM json_each(?2)))";
  auto count = db::query_int(conn->get(), sql, calendar_id, listed);
  if (!count) co_return std::unexpected(count.error().text());
  co_return count->value_or(0) > 0;
}

}  // namespace

asio::awaitable<std::size_t> drop_stray_members(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                                std::string calendar_id, StagedMap& staged) {
  if (staged.empty()) co_return 0;
  const auto texts =
      co_await caldav::stray_texts::of_collection(pool, caldav::stray_texts::Collection::calendar, calendar_id);
  const caldav::stray_texts::Known strays(texts);
  if (strays.empty()) co_return 0;
  std::vector<std::string> found;
  for (const auto& [href, resource] : staged)
    // Without an ETag nothing can be deleted safely: such a member is stored as any other.
    if (resource.etag && strays.holds(resource.raw)) found.push_back(href);
  std::size_t left = 0;
  const caldav::client::SimpleWebDav dav(client.username(), client.auth(), current_transport()->requests);
  for (const auto& href : found) {
    const StagedResource& resource = staged.at(href);
    auto stood = co_await rows_stand_for(pool, calendar_id, scan_raw_uids(resource.raw));
    if (stood && *stood) continue;  // an item of ours: the pull takes it as it takes every member
    const std::string url = caldav::client::resolve_full_url(client.base_url(), href);
    if (!stood) {
      logging::warn(kStrayLog, "[Sync] collection={} 지난 실행의 늦게 처리된 생성인지 판단 못함 (다음 pull 에) href={}: {}",
                    calendar_id, href, stood.error());
      ++left;
    } else {
      auto deleted = co_await dav.delete_resource(url, resource.etag);
      if (deleted) {
        logging::info(kStrayLog, "[Sync] collection={} 지난 실행의 생성이 삭제 뒤 늦게 처리됨 — 서버에서 다시 삭제 href={}",
                      calendar_id, href);
      } else {
        // A 412 is a newer copy (another client's edit of it): read again by the next pull, and judged then.
        logging::warn(kStrayLog, "[Sync] collection={} 늦게 처리된 생성 삭제 실패 (다음 pull 에) href={}: {}", calendar_id,
                      href, deleted.error().text);
        ++left;
      }
    }
    staged.erase(href);
  }
  co_return left;
}

}  // namespace brimlet::calendar::sync::collection_pull

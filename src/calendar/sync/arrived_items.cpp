#include "calendar/sync/arrived_items.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "calendar/storage/departed_members.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kArrivedLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

asio::awaitable<std::set<std::string>> items_among(db::pool::PoolHandle pool, std::string calendar_id, Members members) {
  if (members.empty()) co_return std::set<std::string>{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::set<std::string>{};
  auto items = storage::arrived_items_on(conn->get(), calendar_id, members);
  if (!items) {
    logging::warn(kArrivedLog, "[Sync] collection={} 옮겨 온 항목 조회 실패: {}", calendar_id, items.error());
    co_return std::set<std::string>{};
  }
  co_return std::move(*items);
}

}  // namespace

asio::awaitable<std::set<std::string>> arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                     const std::vector<caldav::client::DavResource>& resources) {
  Members members;
  for (const auto& r : resources)
    if (r.data && r.etag) members.emplace_back(r.href, r.etag);
  auto items = co_await items_among(std::move(pool), std::move(calendar_id), std::move(members));
  co_return items;
}

asio::awaitable<void> leave_copies_beside_arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                        StagedMap& staged) {
  std::map<std::string, std::set<std::string>> uids_of;  // href -> its UIDs
  std::map<std::string, int> holders;                    // UID -> how many staged resources hold it
  for (const auto& [href, r] : staged) {
    uids_of[href] = scan_raw_uids(r.raw);
    for (const auto& uid : uids_of[href]) ++holders[uid];
  }
  Members shared;
  for (const auto& [href, uids] : uids_of)
    if (std::any_of(uids.begin(), uids.end(), [&](const std::string& uid) { return holders[uid] > 1; }))
      shared.emplace_back(href, staged.at(href).etag);
  const auto items = co_await items_among(pool, calendar_id, std::move(shared));
  if (items.empty()) co_return;
  std::set<std::string> item_uids;
  for (const auto& href : items) item_uids.insert(uids_of[href].begin(), uids_of[href].end());
  for (auto it = staged.begin(); it != staged.end();) {
    const auto& uids = uids_of[it->first];
    const bool copy = !items.contains(it->first) && !uids.empty() &&
                      std::all_of(uids.begin(), uids.end(), [&](const std::string& uid) { return item_uids.contains(uid); });
    if (!copy) {
      ++it;
      continue;
    }
    logging::info(kArrivedLog, "[Sync] collection={} 옮겨 온 항목 곁의 같은 UID 사본 제외 href={}", calendar_id, it->first);
    it = staged.erase(it);
  }
}

}  // namespace brimlet::calendar::sync::collection_pull

/*
 * Settles which staged resource a UID's row is taken from when several members of a calendar carry
 * that UID. Two database lookups feed the choice: which members are arrived items, and which
 * member a live row stands on. From these, both leave_ functions build a map of href to the UIDs
 * to skip there and pass it to leave_parts_standing_elsewhere, which trims the staged map. A
 * lookup that fails counts as finding nothing, so the pull goes on.
 */
#include "calendar/sync/arrived_items.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "caldav/dav_path.h"
#include "calendar/storage/departed_members.h"
#include "calendar/sync/changed_members.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kArrivedLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The parameters are taken by value so that they live in the coroutine's frame across the wait for
// a connection.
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

// UID -> the member a live row of it stands on in the calendar, for `uids`.
asio::awaitable<std::map<std::string, std::string>> rows_standing_on(db::pool::PoolHandle pool, std::string calendar_id,
                                                                     std::set<std::string> uids) {
  std::map<std::string, std::string> out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return out;
  // The UIDs are bound as one JSON array, so the statement has two parameters however many are
  // asked for. Each row comes back as a single text, UID and url joined by a newline.
  auto found = db::query_texts(conn->get(),
                               "SELECT uid || char(10) || url FROM events WHERE calendar_id = ?1 AND deleted = 0 AND "
                               "url IS NOT NULL AND uid IN (SELECT value FROM json_each(?2)) UNION SELECT uid || "
                               "char(10) || url FROM todos WHERE calendar_id = ?1 AND deleted = 0 AND url IS NOT NULL "
                               "AND uid IN (SELECT value FROM json_each(?2))",
                               calendar_id, nlohmann::json(uids).dump());
  if (!found) {
    logging::warn(kArrivedLog, "[Sync] collection={} 행이 선 멤버 조회 실패: {}", calendar_id, found.error().text());
    co_return out;
  }
  for (const auto& row : *found) {
    // Callers take their UIDs from scan_raw_uids, which splits on newlines, so the first newline
    // is the joint. Of several rows for one UID, emplace keeps the first returned.
    const auto cut = row.find('\n');
    out.emplace(row.substr(0, cut), row.substr(cut + 1));
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::set<std::string>> arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                     const std::vector<caldav::client::DavResource>& resources) {
  Members members;
  // A resource lacking its text or its ETag is not asked about, so it is never answered as
  // arrived.
  for (const auto& r : resources)
    if (r.data && r.etag) members.emplace_back(r.href, r.etag);
  auto items = co_await items_among(std::move(pool), std::move(calendar_id), std::move(members));
  co_return items;
}

asio::awaitable<void> leave_copies_beside_arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                        StagedMap& staged) {
  std::map<std::string, std::set<std::string>> uids_of;  // href -> its UIDs
  std::map<std::string, int> holders;                    // UID -> how many staged resources hold it
  // UIDs come from the raw text, not the parsed events, so a resource that did not parse still
  // counts as a holder.
  for (const auto& [href, r] : staged) {
    uids_of[href] = scan_raw_uids(r.raw);
    for (const auto& uid : uids_of[href]) ++holders[uid];
  }
  Members shared;
  std::set<std::string> held_twice;
  // With A in a.ics and b.ics, and C in b.ics only, holders is A=2 and C=1: both hrefs go to
  // shared, and held_twice is {A}.
  for (const auto& [href, uids] : uids_of)
    for (const auto& uid : uids)
      if (holders[uid] > 1) {
        held_twice.insert(uid);
        // The hrefs come in map order, so a repeat can only be the last one added.
        if (shared.empty() || shared.back().first != href) shared.emplace_back(href, staged.at(href).etag);
      }
  if (shared.empty()) co_return;
  const auto items = co_await items_among(pool, calendar_id, std::move(shared));
  // The member each UID held twice takes its row from: the item arrived from elsewhere, else the member its row
  // stands on while that member still holds it (byte order of the names is no reason to move a row to a copy).
  std::map<std::string, std::string> standing;  // UID -> href
  // This loop must run before the next: emplace never replaces, so an arrived item wins over the
  // member the row stands on.
  for (const auto& href : items)
    for (const auto& uid : uids_of[href]) standing.emplace(uid, href);
  for (const auto& [uid, href] : co_await rows_standing_on(pool, calendar_id, held_twice))
    if (const auto member = uids_of.find(href); member != uids_of.end() && member->second.contains(uid))
      standing.emplace(uid, href);
  if (standing.empty()) co_return;
  std::map<std::string, std::set<std::string>> parts_elsewhere;  // href -> UIDs whose rows stand on another member
  for (auto it = staged.begin(); it != staged.end();) {
    const auto& uids = uids_of[it->first];
    std::set<std::string> elsewhere;
    // If A stands on a.ics, a.ics has nothing elsewhere and b.ics has {A}, while C is still read
    // from b.ics.
    for (const auto& uid : uids)
      if (const auto row = standing.find(uid); row != standing.end() && row->second != it->first) elsewhere.insert(uid);
    if (elsewhere.empty()) {
      ++it;
      continue;
    }
    // A copy of nothing but such UIDs is read for none, its parts kept as left out as any other's.
    if (!items.contains(it->first) && elsewhere.size() == uids.size())
      logging::info(kArrivedLog, "[Sync] collection={} 행이 선 멤버 곁의 같은 UID 사본 제외 href={}", calendar_id, it->first);
    parts_elsewhere.emplace(it->first, std::move(elsewhere));
    ++it;
  }
  leave_parts_standing_elsewhere(parts_elsewhere, staged);
}

asio::awaitable<void> leave_parts_standing_on_other_members(db::pool::PoolHandle pool, std::string calendar_id,
                                                            StagedMap& staged, std::set<std::string> hrefs) {
  std::map<std::string, std::set<std::string>> uids_of;  // href -> its UIDs
  std::set<std::string> uids;
  // An href that was not staged has no text to scan and is passed over.
  for (const auto& href : hrefs)
    if (const auto entry = staged.find(href); entry != staged.end()) {
      uids_of[href] = scan_raw_uids(entry->second.raw);
      uids.insert(uids_of[href].begin(), uids_of[href].end());
    }
  if (uids.empty()) co_return;
  const auto standing = co_await rows_standing_on(pool, calendar_id, std::move(uids));
  std::map<std::string, std::set<std::string>> parts_elsewhere;  // href -> UIDs whose rows stand on another member
  Members holders;
  for (const auto& [href, held] : uids_of) {
    // Addresses are compared by dav_key, so a stored url and an href that give the same key count
    // as one member.
    for (const auto& uid : held)
      if (const auto row = standing.find(uid);
          row != standing.end() && caldav::dav_path::dav_key(row->second) != caldav::dav_path::dav_key(href))
        parts_elsewhere[href].insert(uid);
    if (parts_elsewhere.contains(href)) holders.emplace_back(href, staged.at(href).etag);
  }
  if (holders.empty()) co_return;
  const auto items = co_await items_among(pool, calendar_id, std::move(holders));
  // An arrived item is read whole, even for UIDs whose rows stand on another member. If the lookup
  // failed, nothing is erased here and those parts stay left out.
  for (const auto& href : items) parts_elsewhere.erase(href);
  leave_parts_standing_elsewhere(parts_elsewhere, staged);
}

}  // namespace brimlet::calendar::sync::collection_pull

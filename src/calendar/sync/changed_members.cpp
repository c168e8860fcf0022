#include "calendar/sync/changed_members.h"

#include <algorithm>
#include <functional>
#include <map>

#include "caldav/dav_path.h"
#include "caldav/ical/resource_split.h"
#include "caldav/member_read.h"
#include "calendar/sync/arrived_items.h"
#include "calendar/sync/collection_pull.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

struct StoredRows {
  std::vector<caldav::member_delta::StoredRow> rows;
  std::vector<std::pair<std::string, std::string>> event_uids, todo_uids;  // (href, uid)
};

asio::awaitable<std::expected<StoredRows, std::string>> load_stored_rows(db::pool::PoolHandle pool,
                                                                        std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  StoredRows out;
  for (const bool events : {true, false}) {
    auto stmt = conn->get().prepare(std::string("SELECT url, etag, dirty OR deleted, uid FROM ") + (events ? "events" : "todos") +
                                    " WHERE calendar_id = ? AND url IS NOT NULL");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, calendar_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      auto href = stmt->column_text(0);
      out.rows.push_back({href, stmt->column_optional_text(1), stmt->column_int(2) != 0});
      (events ? out.event_uids : out.todo_uids).emplace_back(std::move(href), stmt->column_text(3));
    }
  }
  co_return out;
}

// A calendar holds a UID once; a server that lets another client store a second resource of it (a copy under
// another name) would have each pass move the row from one member to the other. The row stays on the member it
// stands on while the listing names it: a new member all of whose UIDs are rows standing on such members is read for
// none of them, unless it is the item itself arrived from elsewhere, whose row that is to be. A member holding other
// UIDs besides is read for those only. Either way the UIDs left go to `parts_elsewhere`; the number of copies read for
// none is answered.
asio::awaitable<std::size_t> leave_second_copies(db::pool::PoolHandle pool, std::string calendar_id,
                                                 const StoredRows& stored, const std::set<std::string>& kept,
                                                 std::vector<caldav::client::DavResource>& resources,
                                                 std::map<std::string, std::set<std::string>>& parts_elsewhere) {
  // The UIDs each member read again holds: a row whose own member changed too (another client's edit, or a write of
  // ours whose answer a kill cut off) still stands on it while that member holds its UID, and the copy beside it is
  // still the second.
  std::map<std::string, std::set<std::string>> reread_uids;  // member -> its UIDs
  for (const auto& r : resources)
    if (r.data) reread_uids.emplace(caldav::dav_path::dav_key(r.href), scan_raw_uids(*r.data));
  std::map<std::string, std::string> standing;  // UID -> the member its row stands on, when the listing names it
  std::set<std::string> stored_keys;
  for (const auto* uids : {&stored.event_uids, &stored.todo_uids})
    for (const auto& [row_href, uid] : *uids) {
      const std::string key = caldav::dav_path::dav_key(row_href);
      stored_keys.insert(key);
      const auto reread = reread_uids.find(key);
      if (kept.contains(row_href) || (reread != reread_uids.end() && reread->second.contains(uid)))
        standing.emplace(uid, key);
    }
  const auto second = [&](const caldav::client::DavResource& r) {
    if (!r.data || stored_keys.contains(caldav::dav_path::dav_key(r.href))) return false;
    const auto uids = scan_raw_uids(*r.data);
    return !uids.empty() && std::all_of(uids.begin(), uids.end(), [&](const std::string& uid) {
      const auto row = standing.find(uid);
      return row != standing.end() && row->second != caldav::dav_path::dav_key(r.href);
    });
  };
  const auto seconds = std::stable_partition(resources.begin(), resources.end(), std::not_fn(second));
  // A member read again beside the row's own keeps its other UIDs' parts; the one standing elsewhere stays there,
  // unless this member is the item arrived from elsewhere.
  std::vector<caldav::client::DavResource> partial;
  for (auto r = resources.begin(); r != seconds; ++r) {
    if (!r->data) continue;
    for (const auto& uid : scan_raw_uids(*r->data))
      if (const auto row = standing.find(uid); row != standing.end() && row->second != caldav::dav_path::dav_key(r->href))
        parts_elsewhere[r->href].insert(uid);
    if (parts_elsewhere.contains(r->href)) partial.push_back(*r);
  }
  if (!partial.empty()) {
    const auto arrived_whole = co_await arrived_items(pool, calendar_id, partial);
    for (const auto& href : arrived_whole) parts_elsewhere.erase(href);
  }
  if (seconds == resources.end()) co_return 0;
  const std::vector<caldav::client::DavResource> copies(seconds, resources.end());
  const auto arrived = co_await arrived_items(pool, calendar_id, copies);
  // A copy holding nothing but UIDs whose rows stand elsewhere is read for none of them: its parts are kept as left
  // out, so that the version is stored (an unchanged pass lists nothing) and the copy is read again once such a row
  // leaves the calendar.
  std::size_t count = 0;
  for (auto r = seconds; r != resources.end(); ++r)
    if (!arrived.contains(r->href)) {
      parts_elsewhere[r->href] = scan_raw_uids(*r->data);
      ++count;
    }
  co_return count;
}

}  // namespace

asio::awaitable<std::expected<ChangedMembers, caldav::member_delta::WholeRead>> read_changed_members(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, std::string href, std::string calendar_id,
    std::optional<std::string> token) {
  auto stored = co_await load_stored_rows(pool, calendar_id);
  if (!stored) {
    logging::warn(kLog, "[Sync] collection={} 저장 행 읽기 실패 — 전체 REPORT: {}", calendar_id, stored.error());
    co_return std::unexpected(caldav::member_delta::WholeRead::ListingFailed);
  }
  // A first pull reads everything in one request per kind: a listing first would only add to it. A
  // collection stored empty with its token lists what arrived since.
  if (stored->rows.empty() && !token) co_return std::unexpected(caldav::member_delta::WholeRead::NothingStored);
  std::string label = "[Sync] collection=" + calendar_id;
  auto read = co_await caldav::member_delta::read_moved_members(client, href, stored->rows, std::move(token), kLog,
                                                               std::move(label));
  if (!read) co_return std::unexpected(caldav::member_delta::WholeRead::ListingFailed);
  ChangedMembers out;
  out.token = std::move(read->token);
  out.token_refused = read->token_refused;
  out.resources = std::move(read->resources);
  const auto second_copies =
      co_await leave_second_copies(pool, calendar_id, *stored, read->kept, out.resources, out.parts_standing_elsewhere);
  if (second_copies > 0)
    logging::info(kLog, "[Sync] collection={} 같은 UID 의 두 번째 리소스 {} 건 — 행이 선 멤버를 유지", calendar_id,
                  second_copies);
  for (const auto& [row_href, uid] : stored->event_uids)
    if (read->kept.contains(row_href)) out.kept_event_uids.insert(uid);
  for (const auto& [row_href, uid] : stored->todo_uids)
    if (read->kept.contains(row_href)) out.kept_todo_uids.insert(uid);
  co_return out;
}

void leave_parts_standing_elsewhere(const std::map<std::string, std::set<std::string>>& parts, StagedMap& staged) {
  for (const auto& [href, uids] : parts) {
    const auto entry = staged.find(href);
    if (entry == staged.end()) continue;
    logging::info(kLog, "[Sync] 다른 멤버에 행이 선 UID {} 건은 읽지 않음 href={}", uids.size(), href);
    const auto parts = caldav::ical::split_resource_by_uid(entry->second.raw);
    for (const auto& uid : uids)
      if (const auto part = parts.find(uid); part != parts.end()) entry->second.left_out.emplace(uid, part->second);
    std::erase_if(entry->second.events, [&](const auto& e) { return uids.contains(e.uid); });
    std::erase_if(entry->second.todos, [&](const auto& t) { return uids.contains(t.uid); });
  }
}

}  // namespace brimlet::calendar::sync::collection_pull

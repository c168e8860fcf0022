#include "calendar/sync/held_members.h"

#include "caldav/push_gate.h"
#include "db/sqlite.h"

namespace brimlet::calendar::sync::collection_pull {

asio::awaitable<std::expected<std::set<std::string>, std::string>> uids_with_local_changes(db::pool::PoolHandle pool,
                                                                                          std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::set<std::string> out;
  // A version refused for good waits for the user's next change and has no push on its way: it holds nothing, or
  // the collection would be listed in full at every pass once another client changed that member.
  const std::string refused(caldav::push_gate::kRefusedForGood);
  for (const char* sql : {"SELECT DISTINCT uid FROM events WHERE calendar_id = ? AND (dirty = 1 OR deleted = 1)"
                          " AND COALESCE(push_status, '') <> ?",
                          "SELECT DISTINCT uid FROM todos WHERE calendar_id = ? AND (dirty = 1 OR deleted = 1)"
                          " AND COALESCE(push_status, '') <> ?"}) {
    auto uids = db::query_texts(conn->get(), sql, calendar_id, refused);
    if (!uids) co_return std::unexpected(uids.error().text());
    out.insert(uids->begin(), uids->end());
  }
  co_return out;
}

std::size_t members_holding(const StagedMap& staged, const std::set<std::string>& uids) {
  if (uids.empty()) return 0;
  std::size_t held = 0;
  for (const auto& [href, member] : staged) {
    bool holds = false;
    for (const auto& e : member.events) holds = holds || uids.contains(e.uid);
    for (const auto& t : member.todos) holds = holds || uids.contains(t.uid);
    if (holds) ++held;
  }
  return held;
}

asio::awaitable<std::expected<std::size_t, std::string>> rows_kept_out_of_listing(db::pool::PoolHandle pool,
                                                                                 std::string calendar_id,
                                                                                 std::string table,
                                                                                 const std::set<std::string>* listed,
                                                                                 std::string read_at) {
  if (!listed) co_return 0;
  if (table != "events" && table != "todos") co_return std::unexpected("rows_kept_out_of_listing: unknown table " + table);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Only the rows the stale deletion spares are read (the clean ones written before the listing it took away), not
  // every UID of the collection. A row with no ETag, nor one its unsent change was made on, was never on the server
  // (a create on its way); a version refused for good has no push on its way and would keep the collection listed
  // in full at every pass.
  auto uids = db::query_texts(conn->get(),
                              "SELECT DISTINCT uid FROM " + table +
                                  " WHERE calendar_id = ? AND deleted = 0 AND NOT COALESCE(dirty = 0 AND "
                                  "updated_at < ?, 0) AND COALESCE(etag, last_known_etag, '') <> '' AND "
                                  "COALESCE(push_status, '') <> ?",
                              calendar_id, read_at, std::string(caldav::push_gate::kRefusedForGood));
  if (!uids) co_return std::unexpected(uids.error().text());
  std::size_t kept = 0;
  for (const auto& uid : *uids)
    if (!listed->contains(uid)) ++kept;
  co_return kept;
}

}  // namespace brimlet::calendar::sync::collection_pull

#include "calendar/sync/changed_members.h"

#include "caldav/member_read.h"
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
  for (const auto& [row_href, uid] : stored->event_uids)
    if (read->kept.contains(row_href)) out.kept_event_uids.insert(uid);
  for (const auto& [row_href, uid] : stored->todo_uids)
    if (read->kept.contains(row_href)) out.kept_todo_uids.insert(uid);
  co_return out;
}

}  // namespace brimlet::calendar::sync::collection_pull

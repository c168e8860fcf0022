/*
 * Carries a listed collection into the calendars table. The id and type found by path feed the
 * later steps: the type falls back on the stored one, and the id decides whether the row is
 * inserted or refreshed. Only a failed insert comes back as an error; once a row exists, a failed
 * refresh is logged and its id is still returned.
 */
#include "calendar/sync/row_upkeep.h"

#include "caldav/dav_path.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kUpkeepLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

// Only a database error is logged; an update that matches no row counts as done.
void warn_on_failure(const db::DbResult<std::int64_t>& done, std::string_view what, const std::string& id) {
  if (!done) logging::warn(kUpkeepLog, "[Sync] calendar {} 갱신 실패 id={} err={}", what, id, done.error().text());
}

}  // namespace

asio::awaitable<std::optional<LocalCalendarState>> load_local_calendar_state(db::pool::PoolHandle pool,
                                                                             std::string account_id, std::string path) {
  // Both spellings are looked up: "/cal/work/" also tries "/cal/work", and the reverse.
  std::string alternate = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
  // "/" has no other spelling: its trimmed form would be a different key.
  if (caldav::dav_path::dav_key(alternate) != caldav::dav_path::dav_key(path)) alternate = path;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  // The comparison yields 1 or 0, so the exact spelling sorts first when both have a row; that is
  // why path is bound twice.
  auto stmt = conn->get().prepare(
      "SELECT id, ctag, calendar_type FROM calendars WHERE account_id = ? AND url IN (?, ?) ORDER BY (url = ?) DESC "
      "LIMIT 1");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(account_id, path, alternate, path);
  auto row = stmt->step();
  if (!row || !*row) co_return std::nullopt;
  co_return LocalCalendarState{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2)};
}

// Handing back the stored type when the server sent none keeps a missing property from looking
// like a change of type.
std::optional<std::string> resolve_remote_type(const std::string& url, const std::optional<std::string>& remote_type,
                                               const std::optional<std::string>& local_type) {
  if (remote_type) return remote_type;
  if (local_type) {
    logging::debug(kUpkeepLog, "[Sync] url={} 속성 미수신 — 로컬 타입 {} 유지 (타입 변경 판정 생략)", url, *local_type);
    return local_type;
  }
  logging::debug(kUpkeepLog, "[Sync] url={} 속성 미수신 + 로컬 행 없음 — 행 생성을 다음 사이클로 미룸", url);
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> ensure_calendar_row(
    std::optional<std::string> existing_id, db::pool::PoolHandle pool, std::string account_id, std::string path,
    std::string calendar_type, caldav::client::DavCollection collection) {
  // Only an absent displayname falls back to name; an empty one that was sent is kept.
  const std::string name = collection.displayname.value_or(collection.name);
  std::string id;
  if (!existing_id) {
    storage::SaveCalendar folder;
    folder.account_id = account_id;
    folder.name = name;
    folder.url = path;
    folder.color = collection.color;
    folder.calendar_type = calendar_type;
    folder.owner_email = collection.owner_email;
    folder.is_shared = collection.shared;
    folder.is_shared_owner = collection.shared_owner;
    auto saved = co_await storage::save_calendar(pool, std::move(folder));
    if (!saved) co_return std::unexpected(saved.error());
    id = *saved;
  } else {
    id = *existing_id;
  }
  // Acquired after the insert, so no connection is held here while save_calendar works on the
  // pool.
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kUpkeepLog, "[Sync] calendar display 갱신 실패 id={} err={}", id, conn.error().text());
    co_return id;
  }
  auto& c = conn->get();
  if (existing_id) {
    // Without known properties, the name and the shared flags would be overwritten with values the
    // server never gave. A null color keeps the stored one through COALESCE.
    if (collection.props_known) {
      warn_on_failure(db::execute(c, "UPDATE calendars SET name = ?, color = COALESCE(?, color), updated_at = ? WHERE id = ?",
                                  name, collection.color, storage::now_text(), id),
                      "display", id);
      warn_on_failure(db::execute(c, "UPDATE calendars SET is_shared = ?, is_shared_owner = ?, updated_at = ? WHERE id = ?",
                                  collection.shared, collection.shared_owner, storage::now_text(), id),
                      "shared flags", id);
    }
    // Needs no props_known check: an absent owner leaves the stored address as it is.
    warn_on_failure(db::execute(c, "UPDATE calendars SET owner_email = COALESCE(?, owner_email), updated_at = ? WHERE id = ?",
                                collection.owner_email, storage::now_text(), id),
                    "owner_email", id);
  }
  // Three states: absent leaves the level alone, true stores "read-only", false stores "owner".
  // New rows pass here too, as the insert above sets no level.
  if (collection.read_only) {
    warn_on_failure(db::execute(c, "UPDATE calendars SET access_level = ?, updated_at = ? WHERE id = ?",
                                std::string(*collection.read_only ? "read-only" : "owner"), storage::now_text(), id),
                    "access_level", id);
  }
  co_return id;
}

}  // namespace brimlet::calendar::sync::collection_pull

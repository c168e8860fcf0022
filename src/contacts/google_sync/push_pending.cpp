// Whether a pass has anything to push at all (the usual pass over an account edited nowhere asks once instead of
// once per push step), and which of its pushes were not confirmed.
#include "contacts/google_sync/pass.h"
#include "contacts/google_sync/push_steps.h"

#include <string>

#include "config/environment.h"

namespace brimlet::contacts::google_sync {

std::int64_t create_hold_seconds() {
  constexpr std::int64_t kFiveMinutes = 300;
  static const std::int64_t seconds =
      config::integer_from_environment("BRIMLET_PEOPLE_CREATE_HOLD_SECONDS", 1).value_or(kFiveMinutes);
  return seconds;
}

// Each branch holds whatever one push step selects (deletions, creates whose answer was lost, creations and
// edits, photos), and more: a create mark counts however recent, so that the steps run whenever one of them might
// find a row, and an account where none would is skipped whole.
asio::awaitable<GResult<bool>> anything_to_push(db::pool::PoolHandle pool, std::string account_id) {
  auto ask = [&](db::Connection& c) -> db::DbResult<bool> {
    auto stmt = c.prepare(db::Cached{
        "SELECT EXISTS (SELECT 1 FROM raw_contacts WHERE account_id = ?1 AND deleted = 1) "
        "OR EXISTS (SELECT 1 FROM raw_contacts WHERE account_id = ?1 AND url IS NULL AND last_push_at IS NOT NULL) "
        "OR EXISTS (SELECT 1 FROM raw_contacts WHERE account_id = ?1 AND dirty = 1 AND deleted = 0 AND etag IS NULL) "
        "OR EXISTS (SELECT 1 FROM raw_contacts WHERE account_id = ?1 AND photo_dirty > 0)"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
  };
  auto done = co_await people_on_connection(std::move(pool), ask);
  co_return done;
}

asio::awaitable<GResult<std::vector<PendingPush>>> pending_pushes(db::pool::PoolHandle pool, std::string account_id,
                                                                  bool holds_waiting) {
  const std::string due = people_now_minus(create_hold_seconds());
  auto read = [&](db::Connection& c) -> db::DbResult<std::vector<PendingPush>> {
    // A create whose outcome is open is still a create to be confirmed, whatever its other columns say.
    auto stmt = c.prepare(db::Cached{
        "SELECT id, updated_at, CASE WHEN deleted = 1 THEN 'delete' WHEN url IS NULL OR url = '' THEN 'create' "
        "ELSE 'update' END FROM raw_contacts WHERE account_id = ?1 AND (deleted = 1 OR (url IS NULL AND last_push_at "
        "IS NOT NULL) OR (dirty = 1 AND etag IS NULL)) AND (?2 OR url IS NOT NULL OR last_push_at IS NULL OR "
        "last_push_at < ?3)"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id, holds_waiting, due);
    std::vector<PendingPush> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(2), stmt->column_optional_text(1)});
    }
    return rows;
  };
  auto done = co_await people_on_connection(std::move(pool), read);
  co_return done;
}

std::vector<PushFailure> unconfirmed_pushes(const std::vector<PendingPush>& before,
                                            const std::vector<PendingPush>& after) {
  std::vector<PushFailure> failed;
  for (const auto& tried : before) {
    for (const auto& left : after) {
      if (left.contact_id != tried.contact_id) continue;
      if (left.generation == tried.generation) failed.push_back({tried.contact_id, tried.op});
      break;
    }
  }
  return failed;
}

}  // namespace brimlet::contacts::google_sync

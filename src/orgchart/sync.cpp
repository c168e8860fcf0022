// The synchronisation of the chart: the single-flight full sync both commands use, and the conditional refresh
// that runs behind an answer from the store.
#include <nlohmann/json.hpp>

#include "config/rfc3339.h"
#include "logging/log.h"
#include "orgchart/commands.h"
#include "orgchart/storage.h"
#include "platform/change_events.h"

namespace brimlet::orgchart::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::orgchart::commands";

// Job titles and positions do not count: an answer holding only those is treated as empty.
bool sync_has_people(const client::ParsedPayload& p) { return !p.departments.empty() || !p.users.empty(); }

// The JSON dump adds quotes and escapes, so an empty string logs as Some("") and stays distinct
// from None.
std::string sync_debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}

}  // namespace

namespace sync_lock {
// The function-local static is built once, on first use, and gives both kinds of sync the same
// lock.
rt::Mutex& SYNC_LOCK() {
  static rt::Mutex lock;
  return lock;
}
}  // namespace sync_lock

// Waits for its turn, and the guard then holds the lock until the coroutine returns, so fetching
// and storing never overlap with another sync.
asio::awaitable<Result<void>> perform_sync(OrgChartDeps deps, std::string account_id, bool force) {
  auto guard = co_await sync_lock::SYNC_LOCK().lock();
  auto pool = deps.client.pool;
  // Checked only after the lock is held: a caller that waited while another stored the same
  // account finds its row here and returns without fetching. Any row for this account is enough,
  // whatever its age; `force` skips the check.
  if (!force) {
    auto row = co_await storage::read_sync(pool);
    if (!row) co_return std::unexpected(row.error());
    if (*row && (*row)->account_id == account_id) {
      logging::debug(kTarget, "[orgchart] sync 단일화: 다른 caller 가 이미 완료 → skip (account_id={})", account_id);
      co_return Result<void>{};
    }
  }
  auto fetched = co_await client::fetch_orgchart(deps.client, account_id, std::nullopt);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (std::holds_alternative<client::NotModified>(*fetched)) {
    auto touched = co_await storage::touch_synced_at(pool, config::rfc3339::now_utc());
    co_return touched;
  }
  auto& modified = std::get<client::Modified>(*fetched);
  auto& payload = modified.payload;
  // An answer without departments and users does not erase a stored chart that has some; only the
  // sync row is renewed. If the store is empty too, control falls through and the job lists are
  // still written.
  if (!sync_has_people(payload)) {
    auto stored = co_await storage::read_snapshot(pool);
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored && (!(*stored)->departments.empty() || !(*stored)->users.empty())) {
      logging::warn(kTarget,
                    "[orgchart] 빈 응답 (departments=0, users=0) — 기존 캐시 유지 (etag/synced_at 만 갱신, snapshot 보존)");
      auto written = co_await storage::write_sync(pool, account_id, modified.etag, config::rfc3339::now_utc());
      co_return written;
    }
  }
  // Counted now because the vectors are moved into the call below, and the log lines need the
  // numbers afterwards.
  const std::size_t departments = payload.departments.size(), users = payload.users.size();
  auto upserted = co_await storage::upsert_snapshot(pool, std::move(payload.departments), std::move(payload.users),
                                                    std::move(payload.job_titles), std::move(payload.job_positions));
  if (!upserted) {
    logging::error(kTarget, "[orgchart] upsert_snapshot 실패 (departments={}, users={}): {} (detail: {})", departments,
                   users, upserted.error().display(), sync_debug_opt(upserted.error().detail));
    co_return std::unexpected(upserted.error());
  }
  logging::info(kTarget, "[orgchart] upsert 완료: departments={}, users={}", departments, users);
  // Written last, so the new etag is recorded only once its chart is stored. After a failed upsert
  // the old etag remains.
  auto written = co_await storage::write_sync(pool, account_id, modified.etag, config::rfc3339::now_utc());
  co_return written;
}

// Gives up at once if a sync is running instead of queueing a second one behind it. It returns no
// result, so fetch and upsert failures end in the log.
asio::awaitable<void> background_refresh(OrgChartDeps deps, std::string account_id) {
  auto guard = sync_lock::SYNC_LOCK().try_lock();
  if (!guard) {
    logging::debug(kTarget, "[orgchart] 백그라운드 sync skip — 다른 sync 가 점유 중");
    co_return;
  }
  auto pool = deps.client.pool;
  std::optional<std::string> etag;
  auto row = co_await storage::read_sync(pool);
  // A failed read and a missing row both leave the etag unset, and the fetch then runs without
  // one.
  if (row && *row) etag = (*row)->etag;
  logging::debug(kTarget, "[orgchart] 백그라운드 incremental sync (etag={})", sync_debug_opt(etag));
  auto fetched = co_await client::fetch_orgchart(deps.client, account_id, etag);
  if (!fetched) {
    logging::warn(kTarget, "[orgchart] 백그라운드 sync 실패: {}", fetched.error().display());
    co_return;
  }
  // An unchanged chart renews the time and returns before the events, so listeners are not told to
  // reload.
  if (std::holds_alternative<client::NotModified>(*fetched)) {
    (void)co_await storage::touch_synced_at(pool, config::rfc3339::now_utc());
    co_return;
  }
  auto& modified = std::get<client::Modified>(*fetched);
  auto& payload = modified.payload;
  if (!sync_has_people(payload)) {
    auto stored = co_await storage::read_snapshot(pool);
    if (stored && *stored && (!(*stored)->departments.empty() || !(*stored)->users.empty())) {
      logging::warn(kTarget, "[orgchart] (bg) 빈 응답 — 기존 캐시 유지 (etag/synced_at 만 갱신)");
      (void)co_await storage::write_sync(pool, account_id, modified.etag, config::rfc3339::now_utc());
      co_return;
    }
  }
  const std::size_t departments = payload.departments.size(), users = payload.users.size();
  auto upserted = co_await storage::upsert_snapshot(pool, std::move(payload.departments), std::move(payload.users),
                                                    std::move(payload.job_titles), std::move(payload.job_positions));
  if (!upserted) {
    logging::error(kTarget, "[orgchart] (bg) upsert 실패 (departments={}, users={}): {}", departments, users,
                   upserted.error().display());
    co_return;
  }
  logging::info(kTarget, "[orgchart] (bg) upsert 완료: departments={}, users={}", departments, users);
  (void)co_await storage::write_sync(pool, account_id, modified.etag, config::rfc3339::now_utc());
  // The events come after the writes, so a listener that reads the store on hearing them finds the
  // new chart. The accounts event depends on the avatar result, while the chart event is sent
  // whenever this point is reached.
  auto avatars = co_await sync_accounts_avatar_url(pool);
  if (avatars && *avatars) (void)deps.app.emit_all("db:accounts_changed", nullptr);
  (void)deps.app.emit_all("db:orgchart_changed", nullptr);
}

}  // namespace brimlet::orgchart::commands

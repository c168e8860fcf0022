/*
 * Prepares an exit by saving what can be saved and then reporting what is left. prepare_app_exit
 * flushes the compose windows, waits for draft uploads and only then counts unsent mail, so the
 * count shows the state after both waits. Neither a window that stays unsaved nor an upload that
 * outlasts its limit is an error; a failed database step is. Nothing here ends the process.
 */
#include "app_exit/prepare.h"

#include "app_exit/compose_flush.h"
#include "app_exit/startup_cutoff.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::app_exit {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";

// Outgoing mail of this run: sending now, or queued/draft in an outbox folder. Rows stamped before the start
// belong to an earlier run.
constexpr std::string_view kUnsentSql =
    "SELECT COUNT(*) FROM messages m WHERE m.updated_at >= ? AND m.is_draft = 0 AND (m.sync_status = 'sending' OR "
    "(m.sync_status IN ('queued','draft') AND EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = "
    "mb.folder_id WHERE mb.message_id = m.id AND f.folder_type = 'outbox')))";

// The query tests for an outbox link with EXISTS instead of joining, so a queued message linked to
// two outbox folders counts once.
asio::awaitable<db::DbResult<std::int64_t>> count_unsent(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  // An unset cutoff reads as the empty text, which every stamp sorts after.
  const std::string cutoff = startup_cutoff().value_or(std::string());
  auto count = db::query_int(conn->get(), kUnsentSql, cutoff);
  if (!count) co_return std::unexpected(count.error());
  co_return count->value_or(0);
}

}  // namespace

asio::awaitable<std::expected<PrepareResult, error::IpcError>> prepare_app_exit(platform::AppHandle app,
                                                                                db::pool::PoolHandle pool) {
  FlushOutcome flushed = co_await flush_dirty_compose(app);
  // Started after the flush, so uploads running once the windows have answered are included. The
  // two 5 s limits follow one another, up to 10 s in all.
  DraftWait drafts = co_await wait_for_draft_uploads();
  if (drafts.count > 0)
    logging::info(kTarget, "[app_exit] draft 업로드 대기 seq={} 시작 {}건 → {} {}ms", flushed.seq, drafts.count,
                  drafts.idle ? "완료" : "timeout", drafts.elapsed_ms);
  auto unsent = co_await count_unsent(pool);
  if (!unsent) co_return std::unexpected(error::IpcError::from_database_failure(unsent.error().text()));
  const auto sending = static_cast<std::uint32_t>(*unsent);
  logging::info(kTarget, "[app_exit] flush 결과 seq={} unsaved_compose={} sending={}", flushed.seq, flushed.unsaved,
                sending);
  co_return PrepareResult{flushed.unsaved, sending};
}

}  // namespace brimlet::app_exit

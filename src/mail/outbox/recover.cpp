#include "mail/outbox/recover.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/outbox/unknown_outcome.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

asio::awaitable<db::DbResult<std::int64_t>> run(db::pool::PoolHandle pool, std::string_view sql, std::string error_key,
                                                const std::string& now, const std::string& cutoff) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto changed = db::execute(tx->conn(), sql, error_key, now, cutoff);
  if (!changed) co_return std::unexpected(changed.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return *changed;
}

}  // namespace

asio::awaitable<std::expected<RecoveredSends, std::string>> recover_interrupted_sends(db::pool::PoolHandle pool,
                                                                                    std::string cutoff,
                                                                                    std::string now) {
  RecoveredSends out;
  auto interrupted = co_await run(pool,
                                  "UPDATE messages SET sync_status = 'send_failed', send_error = ?, updated_at = ? "
                                  "WHERE sync_status = 'sending' AND updated_at < ?",
                                  std::string(kOutcomeUnknown), now, cutoff);
  if (!interrupted) co_return std::unexpected("error.mail.recover_interrupted_failed: " + interrupted.error().text());
  out.interrupted = *interrupted;
  if (out.interrupted > 0) {
    logging::warn(kTarget, "[Outbox] 부팅 복구 — 중단된 발신 {}건을 send_failed 로 전이 (실제 발송 여부 불확실)",
                  out.interrupted);
  }
  auto not_started = co_await run(
      pool,
      "UPDATE messages SET sync_status = 'send_failed', send_error = ?, updated_at = ? WHERE is_draft = 0 AND "
      "sync_status IN ('queued', 'draft') AND updated_at < ? AND EXISTS (SELECT 1 FROM message_bridge mb JOIN "
      "folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = 'outbox')",
      "error.mail.send_not_started", now, cutoff);
  if (!not_started) {
    co_return std::unexpected("error.mail.recover_interrupted_failed: not_started " + not_started.error().text());
  }
  out.not_started = *not_started;
  if (out.not_started > 0) {
    logging::warn(kTarget,
                  "[Outbox] 부팅 복구 — claim 전에 중단된 발신 {}건을 send_failed 로 전이 (발송 안 됨, 수동 재발신 대상)",
                  out.not_started);
  }
  co_return out;
}

}  // namespace brimlet::mail::outbox

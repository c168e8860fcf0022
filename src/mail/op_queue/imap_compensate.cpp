#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/runner.h"
#include "mail/storage/bridges.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::op_queue::handlers {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

asio::awaitable<bool> compensate_move(db::pool::PoolHandle pool, const PendingOp& op) {
  auto payload = op.parse_payload<MovePayload>();
  if (!payload) co_return true;
  std::size_t reverted = 0;
  std::size_t failed = 0;
  for (const auto& item : payload->items) {
    std::optional<std::int64_t> uid;
    if (item.original_uid) uid = *item.original_uid;
    auto undone = co_await storage::revert_moved_bridge(pool, item.message_id, op.folder_id, payload->target_folder_id,
                                                        uid, op.source_uid_validity);
    if (!undone) {
      ++failed;
      logging::warn(kTarget, "[OpQueue] 이동 롤백 실패 msg={}: {}", item.message_id, undone.error());
    } else if (*undone) {
      ++reverted;
    }
  }
  if (reverted > 0) {
    logging::info(kTarget, "[OpQueue] 이동 롤백 {}건 → {}", reverted, op.folder_id);
    for (const auto& folder : {op.folder_id, payload->target_folder_id}) {
      auto refreshed = co_await storage::sync_state::refresh_folder_badges(pool, folder);
      if (!refreshed) logging::warn(kTarget, "[OpQueue] unread 재계산 실패 folder={}: {}", folder, refreshed.error());
    }
    emit_mail_changed(op.account_id);
  }
  if (failed > 0) {
    logging::warn(kTarget, "[OpQueue] 이동 롤백 미완 id={} — {}건 실패, op 를 보존해 다음 drain 이 재시도", op.id, failed);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> compensate(db::pool::PoolHandle pool, const PendingOp& op) {
  switch (op.op_kind) {
    case OpKind::Move: {
      const bool done = co_await compensate_move(pool, op);
      co_return done;
    }
    case OpKind::Expunge:
      logging::warn(kTarget, "[OpQueue] expunge id={} 폐기 — 로컬은 이미 지워졌고 서버본은 다음 reconcile 이 재수입한다",
                    op.id);
      co_return true;
    case OpKind::AppendSent:
      if (auto payload = op.parse_payload<AppendSentPayload>()) remove_blob(payload->blob_path);
      co_return true;
    default:
      logging::warn(kTarget, "[OpQueue] IMAP executor 가 다루지 않는 kind={} id={} — 보상 없이 폐기 허용",
                    op_kind_text(op.op_kind), op.id);
      co_return true;
  }
}

}  // namespace brimlet::mail::op_queue::handlers

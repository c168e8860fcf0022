/*
 * Undoes the local effect of queued operations that are being dropped. compensate picks the action
 * by kind; only a move needs a real rollback. For that, undo_later_moves first takes back queued
 * moves that carried the same messages onward and edits their rows in mail_pending_ops, and only
 * then does compensate_move return each message from the target to the source folder. A false
 * result at any stage travels up to the caller, and work already undone stays recorded, so a later
 * attempt deals with the rest.
 */
#include <nlohmann/json.hpp>

#include <set>

#include "logging/log.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/runner.h"
#include "mail/storage/bridges.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::op_queue::handlers {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// A queued move read from mail_pending_ops: its row id, the source UIDVALIDITY stored with it, and
// its parsed payload.
struct LaterMove {
  std::int64_t id = 0;
  std::optional<std::int64_t> source_uid_validity;
  MovePayload payload;
};

// Later queued moves that take some of these messages on out of the dropped move's target, newest first.
asio::awaitable<std::expected<std::vector<LaterMove>, std::string>> later_moves_out_of(db::pool::PoolHandle pool,
                                                                                      const PendingOp& op,
                                                                                      const std::string& target,
                                                                                      const std::set<std::string>& ids) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // A larger id means queued later. The folder_id of a move is its source, so matching it against
  // the dropped move's target finds the moves that start where the dropped one ended.
  auto stmt = conn->get().prepare(
      "SELECT id, payload, source_uid_validity FROM mail_pending_ops WHERE account_id = ? AND op_kind = 'move' AND "
      "folder_id = ? AND id > ? ORDER BY id DESC");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(op.account_id, target, op.id);
  std::vector<LaterMove> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    auto payload = parse_payload_text<MovePayload>(stmt->column_text(1));
    // A row whose payload cannot be parsed names no messages to compare, so it is passed over and
    // left in the queue.
    if (!payload) continue;
    bool shares = false;
    for (const auto& item : payload->items) shares = shares || ids.contains(item.message_id);
    if (shares) out.push_back({stmt->column_int(0), stmt->column_optional_int(2), std::move(*payload)});
  }
  co_return out;
}

// The server never saw the dropped move, so a later move of the same messages out of its target would send them
// nowhere: those items are undone first (back into the target) and cut from their rows; a row left without items
// goes. Without this the message would end as a placeholder with no UID where the server never had it.
asio::awaitable<bool> undo_later_moves(db::pool::PoolHandle pool, const PendingOp& op, const MovePayload& payload) {
  std::set<std::string> ids;
  for (const auto& item : payload.items) ids.insert(item.message_id);
  auto later = co_await later_moves_out_of(pool, op, payload.target_folder_id, ids);
  if (!later) {
    logging::warn(kTarget, "[OpQueue] 후행 이동 조회 실패 id={}: {}", op.id, later.error());
    co_return false;
  }
  for (auto& move : *later) {
    MovePayload kept = move.payload;
    // kept starts as the same move without items and collects those that must stay queued. If the
    // dropped move carried m1 and the later one m1 and m2, m1 is undone and the row is rewritten
    // with m2 alone.
    kept.items.clear();
    bool failed = false;
    for (const auto& item : move.payload.items) {
      if (!ids.contains(item.message_id)) {
        kept.items.push_back(item);
        continue;
      }
      std::optional<std::int64_t> uid;
      if (item.original_uid) uid = *item.original_uid;
      // Goes from the later move's target back to the dropped move's target, using the UID and
      // UIDVALIDITY recorded for the later move. For a dropped A to B followed by B to C, this
      // brings the message from C to B, and compensate_move then brings it from B to A.
      auto undone = co_await storage::revert_moved_bridge(pool, item.message_id, payload.target_folder_id,
                                                          move.payload.target_folder_id, uid, move.source_uid_validity);
      if (!undone) {
        logging::warn(kTarget, "[OpQueue] 후행 이동 롤백 실패 msg={}: {}", item.message_id, undone.error());
        failed = true;
        // An item that could not be taken back stays in the row, so the next attempt still finds
        // it.
        kept.items.push_back(item);
      }
    }
    auto conn = co_await pool->acquire();
    if (!conn) co_return false;
    // The row is written even after a failure, because the items already undone have to leave it:
    // otherwise they would be reverted again or still be moved on the server.
    std::expected<std::int64_t, db::DbError> written =
        kept.items.empty()
            ? db::execute(conn->get(), "DELETE FROM mail_pending_ops WHERE id = ?", move.id)
            : db::execute(conn->get(), "UPDATE mail_pending_ops SET payload = ? WHERE id = ?", to_json_value(kept).dump(),
                          move.id);
    if (!written) {
      logging::warn(kTarget, "[OpQueue] 후행 이동 정리 실패 id={}: {}", move.id, written.error().text());
      co_return false;
    }
    logging::warn(kTarget, "[OpQueue] 폐기된 이동 id={} — 후행 이동 id={} 의 항목 {}건 되돌림", op.id, move.id,
                  move.payload.items.size() - kept.items.size());
    // Stops before the older moves are touched. They come after this one in the list, and undoing
    // them while a newer one still stands would break the newest-first order.
    if (failed) co_return false;
  }
  co_return true;
}

// Returns true when the operation may go and false when it must be kept for another try.
asio::awaitable<bool> compensate_move(db::pool::PoolHandle pool, const PendingOp& op) {
  auto payload = op.parse_payload<MovePayload>();
  // An unreadable payload names no messages, so there is nothing to undo and no use in keeping the
  // operation.
  if (!payload) co_return true;
  const bool later_undone = co_await undo_later_moves(pool, op, *payload);
  // The first move must not be rolled back while a later one still holds some of its messages.
  if (!later_undone) co_return false;
  std::size_t reverted = 0;
  std::size_t failed = 0;
  // One failing item does not stop the others. A result of false from revert_moved_bridge counts
  // neither as reverted nor as failed, so it does not hold the operation back.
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
  // Both folders lose or gain messages, so both badges are recomputed. This also happens when
  // other items failed, and a badge error is only logged because the rollback itself stands.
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
      // The blob exists for the upload alone and goes with the operation. If the payload cannot be
      // parsed its path is unknown, and the operation is still let go.
      if (auto payload = op.parse_payload<AppendSentPayload>()) remove_blob(payload->blob_path);
      co_return true;
    default:
      logging::warn(kTarget, "[OpQueue] IMAP executor 가 다루지 않는 kind={} id={} — 보상 없이 폐기 허용",
                    op_kind_text(op.op_kind), op.id);
      co_return true;
  }
}

}  // namespace brimlet::mail::op_queue::handlers

#include "mail/op_queue/discard.h"

#include <optional>
#include <set>

#include "logging/log.h"
#include "mail/op_queue/store.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// The Message-IDs of later expunges in the move's target that name the move's messages, one per message.
std::expected<std::vector<std::string>, std::string> carried_message_ids(db::Connection& conn, const PendingOp& op,
                                                                        const MovePayload& move) {
  std::set<std::string> moved;
  for (const auto& item : move.items) moved.insert(item.message_id);
  auto payloads = db::query_texts(conn,
                                  "SELECT payload FROM mail_pending_ops WHERE account_id = ? AND op_kind = 'expunge' "
                                  "AND folder_id = ? AND id > ? ORDER BY id",
                                  op.account_id, move.target_folder_id, op.id);
  if (!payloads) return std::unexpected(payloads.error().text());
  std::set<std::string> met;
  std::vector<std::string> collected;
  for (const auto& text : *payloads) {
    auto expunge = parse_payload_text<ExpungePayload>(text);
    if (!expunge || expunge->header_message_ids.size() != expunge->message_ids.size()) continue;
    for (std::size_t i = 0; i < expunge->message_ids.size(); ++i) {
      const auto& id = expunge->message_ids[i];
      if (moved.contains(id) && met.insert(id).second) collected.push_back(expunge->header_message_ids[i]);
    }
  }
  return collected;
}

// Steps inside the transaction; the new carry-over id when one was queued.
std::expected<std::optional<std::int64_t>, std::string> discard_in_tx(db::Connection& conn, const PendingOp& op,
                                                                      bool& row_gone) {
  auto exists = db::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM mail_pending_ops WHERE id = ?)", op.id);
  if (!exists) return std::unexpected(exists.error().text());
  if (!*exists) {
    row_gone = true;
    return std::optional<std::int64_t>{};
  }
  std::optional<std::int64_t> carried;
  if (op.op_kind == OpKind::Move) {
    if (auto move = parse_payload_text<MovePayload>(op.payload)) {
      auto ids = carried_message_ids(conn, op, *move);
      if (!ids) return std::unexpected(ids.error());
      if (!ids->empty()) {
        auto source = db::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM folders WHERE id = ?)", op.folder_id);
        if (!source) return std::unexpected(source.error().text());
        if (*source) {
          ExpungePayload payload;
          payload.header_message_ids = std::move(*ids);
          auto id = enqueue_in_tx(conn, op.account_id, NewOp::expunge(op.folder_id, payload));
          if (!id) return std::unexpected(id.error().text());
          carried = *id;
        }
      }
    }
  }
  auto removed = db::execute(conn, "DELETE FROM mail_pending_ops WHERE id = ?", op.id);
  if (!removed) return std::unexpected(removed.error().text());
  return carried;
}

}  // namespace

asio::awaitable<void> discard(db::pool::PoolHandle pool, const PendingOp& op, const std::vector<std::string>& keys,
                              BlockedSet& blocked, DrainReport& report) {
  std::expected<std::optional<std::int64_t>, std::string> result;
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) {
      result = std::unexpected(tx.error().text());
    } else {
      bool row_gone = false;
      result = discard_in_tx(tx->conn(), op, row_gone);
      if (result && row_gone) {
        tx->rollback();
      } else if (result) {
        auto committed = tx->commit();
        if (!committed) result = std::unexpected(committed.error().text());
      }
    }
  }
  if (!result) {
    logging::warn(kTarget, "[OpQueue] 폐기 TX 실패 — 행 보존 후 재시도 id={}: {}", op.id, result.error());
    auto marked = co_await mark_transport(pool, op.id, result.error());
    if (!marked) logging::warn(kTarget, "[OpQueue] 폐기 보류 lease 해제 실패 id={}: {}", op.id, marked.error());
    skip_op(keys, blocked, report);
    co_return;
  }
  if (*result)
    logging::warn(kTarget, "[OpQueue] 폐기된 이동 id={} — 후행 영구삭제를 출발 폴더에도 적재 id={}", op.id, **result);
  ++report.dropped;
}

}  // namespace brimlet::mail::op_queue

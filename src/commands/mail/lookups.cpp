/*
 * Answers from which folder a message is taken and what its Gmail id is, and turns label changes
 * into queued operations. The folder lookups return three outcomes: a value, an empty optional for
 * "no such thing", and an error text for a failed read. Those that take a pool borrow a connection
 * themselves, while the `_in_tx` ones work on the caller's connection and leave commit or rollback
 * to it. A label change runs through the filter, then the payload builder, then the chunked
 * enqueue.
 */
#include "commands/mail/lookups.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/storage/gmail.h"

namespace brimlet::commands::mail {

namespace op_queue = ::brimlet::mail::op_queue;
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

}  // namespace

asio::awaitable<DbText<std::optional<SourceBridge>>> resolve_source_bridge(db::pool::PoolHandle pool,
                                                                          std::string message_id,
                                                                          std::optional<std::string> requested,
                                                                          std::optional<SourceBridge> fallback) {
  // The fallback goes back unchecked and no connection is acquired, so it is as current as the
  // caller's own read of it.
  if (!requested) co_return fallback;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT uid FROM message_bridge WHERE message_id = ? AND folder_id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id, *requested);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  // The step succeeded but found no row, so the message is no longer in the folder the caller
  // named. The fallback is ignored here, since using it would act on a copy the user did not pick.
  if (!*row) {
    logging::warn(kTarget, "[MOVE] 요청한 source 폴더에 bridge 없음 — stale 요청 거부 msg={} folder={}", message_id,
                  *requested);
    // An empty optional inside a successful result: callers can refuse this one message without
    // treating it as a database failure.
    co_return std::optional<SourceBridge>{};
  }
  co_return SourceBridge{*requested, stmt->column_optional_int(0)};
}

asio::awaitable<DbText<std::optional<std::string>>> resolve_source_folder(db::pool::PoolHandle pool,
                                                                         std::string message_id,
                                                                         std::optional<std::string> requested,
                                                                         std::optional<std::string> fallback) {
  std::optional<SourceBridge> fallback_bridge;
  // No UID is given because this function hands back the folder id alone.
  if (fallback) fallback_bridge = SourceBridge{*fallback, std::nullopt};
  auto bridge = co_await resolve_source_bridge(std::move(pool), std::move(message_id), std::move(requested),
                                               std::move(fallback_bridge));
  if (!bridge) co_return std::unexpected(bridge.error());
  if (!*bridge) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{(*bridge)->folder_id};
}

// Reading through the caller's connection lets the lookup see that transaction's own uncommitted
// writes.
DbText<std::optional<std::string>> gmail_remote_id_in_tx(db::Connection& conn, const std::string& message_id) {
  auto stmt = conn.prepare("SELECT remote_id FROM messages WHERE id = ? LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

asio::awaitable<DbText<std::optional<std::string>>> gmail_remote_id(db::pool::PoolHandle pool,
                                                                   std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return gmail_remote_id_in_tx(conn->get(), message_id);
}

// Keeps the order and any repeats of the labels that remain. DRAFT and SENT match in any letter
// case, the all-mail label exactly: {"INBOX", "sent", "Work"} gives {"INBOX", "Work"}.
std::vector<std::string> sanitize_remove_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& label : labels) {
    if (label == ::brimlet::mail::storage::gmail::kAllMailLabel) continue;
    if (ascii::ieq(label, "DRAFT") || ascii::ieq(label, "SENT")) continue;
    out.push_back(label);
  }
  return out;
}

std::optional<op_queue::GmailModifyPayload> gmail_label_payload(std::vector<op_queue::GmailLabelItem> items,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove,
                                                                std::optional<std::string> target_folder_id) {
  if (items.empty()) return std::nullopt;
  op_queue::GmailModifyPayload payload;
  // Additions lose just the all-mail label; DRAFT and SENT are filtered on the removal side alone.
  for (const auto& label : add)
    if (label != ::brimlet::mail::storage::gmail::kAllMailLabel) payload.add_label_ids.push_back(label);
  payload.remove_label_ids = sanitize_remove_labels(remove);
  // One empty side is fine: moving from INBOX to the all-mail folder adds nothing but still
  // removes INBOX, so a payload is built.
  if (payload.add_label_ids.empty() && payload.remove_label_ids.empty()) return std::nullopt;
  payload.items = std::move(items);
  payload.target_folder_id = std::move(target_folder_id);
  return payload;
}

DbText<std::size_t> enqueue_gmail_batch_labels_in_tx(db::Connection& conn, const std::string& account_id,
                                                     const std::string& folder_id,
                                                     std::span<const op_queue::GmailLabelItem> items,
                                                     const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove,
                                                     const std::optional<std::string>& target_folder_id) {
  std::size_t written = 0;
  // The min trims the last chunk: 2500 items start at 0, 1000 and 2000, giving chunks of 1000,
  // 1000 and 500 and a result of 3.
  for (std::size_t start = 0; start < items.size(); start += kGmailLabelChunk) {
    auto chunk = items.subspan(start, std::min(kGmailLabelChunk, items.size() - start));
    auto payload = gmail_label_payload({chunk.begin(), chunk.end()}, add, remove, target_folder_id);
    // A chunk is not empty here, so a missing payload means that no label survived the filters.
    // The labels are the same for each chunk, so then all are skipped and the result is 0.
    if (!payload) continue;
    auto op = op_queue::NewOp::gmail_labels(folder_id, op_queue::OpKind::GmailBatchModify, *payload);
    auto id = op_queue::enqueue_in_tx(conn, account_id, op);
    if (!id) return std::unexpected(id.error().text());
    ++written;
  }
  return written;
}

}  // namespace brimlet::commands::mail

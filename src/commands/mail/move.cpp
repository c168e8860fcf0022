/*
 * Wraps the local move engine with what must follow its commit: folder recounts, the change event
 * and the queue kicks. The batch function does the work; the single-message and list entries call
 * it with notification on and reshape its answer. An error of the whole call means the engine gave
 * no results, while a refusal of one message travels inside its own result.
 */
#include "commands/mail/move.h"

#include <nlohmann/json.hpp>

#include "commands/mail/move_engine.h"
#include "logging/log.h"

namespace brimlet::commands::mail {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::move";
}

asio::awaitable<std::expected<MoveBatchOutcome, error::IpcError>> move_messages_internal(
    const OrganiseContext& ctx, std::vector<std::string> message_ids, std::string target_folder_id,
    std::optional<std::vector<std::string>> source_folder_ids, bool defer_notify) {
  logging::debug(kTarget, "[move_messages_internal] ids={} target={} sources={} defer_notify={}", message_ids.size(),
                 target_folder_id, source_folder_ids ? std::to_string(source_folder_ids->size()) : "None",
                 defer_notify);
  // The target id is copied, not moved, because it is needed again below for the touched set.
  auto local = co_await move_messages_local(ctx.pool, std::move(message_ids), target_folder_id,
                                            std::move(source_folder_ids));
  if (!local) co_return std::unexpected(local.error());
  MoveBatchOutcome out{std::move(local->results), std::move(local->account_id), std::move(local->touched_folder_ids)};
  // The engine records a source folder for each message it moves, and queues server work just for
  // moved messages. An empty set therefore means nothing to recount, announce or kick, and the
  // per-message answers go back as they are.
  if (out.touched_folder_ids.empty()) co_return out;
  // The engine reports the folders messages left, so the target is added here: a move from A to B
  // turns {A} into {A, B}.
  out.touched_folder_ids.insert(target_folder_id);
  if (!defer_notify) {
    // The recount is awaited before the event goes out, so a listener that reads the counts in
    // response does not run ahead of it.
    co_await recount_folders(ctx.pool, out.touched_folder_ids, "move_messages");
    emit_mail_changed(ctx, out.account_id, nlohmann::json::object());
  }
  kick_all(ctx, local->kick_accounts);
  co_return out;
}

asio::awaitable<std::expected<std::optional<MoveMessageOutcome>, error::IpcError>> move_message_internal(
    const OrganiseContext& ctx, std::string message_id, std::string target_folder_id,
    std::optional<std::string> source_folder_id) {
  std::optional<std::vector<std::string>> sources;
  // One source for one id keeps both lists the same length, which the engine requires before it
  // honours the sources.
  if (source_folder_id) sources = std::vector<std::string>{*source_folder_id};
  std::vector<std::string> ids{std::move(message_id)};
  auto batch = co_await move_messages_internal(ctx, std::move(ids), std::move(target_folder_id), std::move(sources),
                                               false);
  if (!batch) co_return std::unexpected(batch.error());
  if (batch->results.empty()) co_return std::optional<MoveMessageOutcome>{};
  auto& first = batch->results.front();
  // With a single message its refusal is the whole answer, so it is lifted out of the result into
  // the call's error.
  if (first.error) co_return std::unexpected(*first.error);
  co_return first.outcome;
}

asio::awaitable<std::expected<std::vector<MoveItemResult>, error::IpcError>> move_messages(
    const OrganiseContext& ctx, std::vector<std::string> message_ids, std::string target_folder_id,
    std::optional<std::vector<std::string>> source_folder_ids) {
  logging::debug(kTarget, "[IPC move_messages] ids={} target={} sources={}", message_ids.size(), target_folder_id,
                 source_folder_ids ? std::to_string(source_folder_ids->size()) : "None");
  auto batch = co_await move_messages_internal(ctx, std::move(message_ids), std::move(target_folder_id),
                                               std::move(source_folder_ids), false);
  if (!batch) co_return std::unexpected(batch.error());
  // Refusals of single messages stay in the list, so the call succeeds even when some or all of
  // its messages were refused.
  co_return std::move(batch->results);
}

}  // namespace brimlet::commands::mail

// A list of deletes: classified first, then carried out in batches (one trash move per account, one permanent
// group per account and folder) and the local removals one by one; one answer per entry, in entry order.
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <unordered_map>

#include "commands/mail/delete.h"
#include "commands/mail/move.h"
#include "commands/mail/permanent_delete.h"
#include "logging/log.h"
#include "mail/storage/bodies.h"
#include "mail/storage/folders.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::delete";

using Slot = std::optional<std::expected<DeleteMessageOutcome, IpcError>>;

// Moves one account's messages to its trash with a single call and writes each answer to the slot
// of the original entry. Every member pairs an index into items and slots with the source folder
// its plan named.
asio::awaitable<void> run_trash_group(const OrganiseContext& ctx, const std::string& account_id,
                                      const std::vector<std::pair<std::size_t, std::string>>& members,
                                      const std::vector<DeleteItem>& items, std::vector<Slot>& slots) {
  // A failure that hits the whole group is copied to each member, so none of them is left without
  // an answer.
  auto fail_all = [&](const IpcError& error) {
    for (const auto& [i, source] : members) slots[i] = std::unexpected(error);
  };
  // Two levels of result: the outer one fails when the lookup fails, the inner one is empty when
  // the account has no trash folder.
  auto trash = co_await storage::get_folder_id_by_type(ctx.pool, account_id, "trash");
  if (!trash) {
    fail_all(IpcError::from_keyed(trash.error()));
    co_return;
  }
  if (!*trash) {
    fail_all(IpcError::not_found("error.mail.not_found"));
    co_return;
  }
  // Both lists are built in member order, so ids[k] and sources[k] describe the same message.
  std::vector<std::string> ids, sources;
  for (const auto& [i, source] : members) {
    ids.push_back(items[i].message_id);
    sources.push_back(source);
  }
  auto moved = co_await move_messages_internal(ctx, std::move(ids), **trash, std::move(sources), false);
  if (!moved) {
    logging::warn(kTarget, "[DELETE bulk] 휴지통 이동 실패 account={} count={} err={}", account_id, members.size(),
                  moved.error().display());
    fail_all(moved.error());
    co_return;
  }
  // Answers are paired by position: results[k] belongs to members[k]. With three members and two
  // results the loop stops after the second, and the third slot stays empty and is later reported
  // as "not processed".
  for (std::size_t k = 0; k < members.size() && k < moved->results.size(); ++k) {
    const auto& result = moved->results[k];
    const std::size_t i = members[k].first;
    // A message the move left unchanged did not reach the trash through this call, so it is
    // answered as a failure.
    if (!result.outcome || result.outcome->status == MoveStatus::unchanged)
      slots[i] = std::unexpected(IpcError::validation_with_detail("error.mail.delete_failed", "not moved"));
    else
      slots[i] = DeleteMessageOutcome{DeleteOutcome::trashed, result.outcome->source_folder_id,
                                      result.outcome->prior_folder_ids};
  }
}
}  // namespace

// The list as a whole is refused only before classification, for being empty or holding a repeated
// id. From then on a problem stays in its own entry's slot and the caller gets one result per
// entry.
asio::awaitable<std::expected<std::vector<DeleteItemResult>, IpcError>> delete_messages(const OrganiseContext& ctx,
                                                                                        std::vector<DeleteItem> items) {
  logging::debug(kTarget, "[IPC delete_messages] count={}", items.size());
  if (items.empty())
    co_return std::unexpected(IpcError::validation_with_detail("error.mail.delete_failed", "empty items"));
  // Every entry is classified before any is carried out, so a repeated id would be planned twice
  // from the same state and acted on twice.
  std::set<std::string> seen;
  for (const auto& item : items)
    if (!seen.insert(item.message_id).second)
      co_return std::unexpected(IpcError::validation_with_detail("error.mail.delete_failed", "duplicate message_id"));

  // An empty slot means no answer yet. The vector keeps the size of items, so an entry's index
  // addresses its slot in all the later steps.
  std::vector<Slot> slots(items.size());
  SourceFolderMemo memo;
  // The index travels with each member because grouping breaks the entry order. If entries 0 and 2
  // go to the trash of one account and entry 1 is permanent, the trash group holds 0 and 2, and
  // the answers still land in slots 0, 1 and 2.
  std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> trash_groups;
  std::map<std::pair<std::string, std::string>, std::vector<PermanentMember>> permanent_groups;
  std::vector<std::size_t> one_by_one;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DeleteItem& item = items[i];
    auto message = co_await storage::get_message_metadata(ctx.pool, item.message_id);
    if (!message) {
      slots[i] = std::unexpected(message.error());
      continue;
    }
    auto plan = co_await classify_delete(ctx.pool, *message, item.message_id, item.source_folder_id, item.permanent,
                                         memo);
    if (!plan) {
      slots[i] = std::unexpected(plan.error());
      continue;
    }
    // Whatever is neither a trash nor a permanent plan, that is HardDelete and FailedSendCleanup,
    // goes to the one-by-one list.
    if (auto* trash = std::get_if<TrashPlan>(&*plan))
      trash_groups[message->account_id].emplace_back(i, trash->source_folder_id);
    else if (auto* perm = std::get_if<PermanentPlan>(&*plan))
      permanent_groups[{message->account_id, perm->source_folder_id}].push_back(
          PermanentMember{item.message_id, message->message_id, i});
    else
      one_by_one.push_back(i);
  }

  for (const auto& group : trash_groups) co_await run_trash_group(ctx, group.first, group.second, items, slots);
  for (const auto& group : permanent_groups) {
    const auto& key = group.first;
    const auto& members = group.second;
    const std::size_t count = members.size();
    // The members are passed without a move because their indexes are needed again below. An error
    // here fails the whole group, while a success can still hold errors for single messages, read
    // through error_for.
    auto skipped = co_await permanent_delete_group(ctx, key.first, key.second, members);
    if (!skipped) {
      logging::warn(kTarget, "[DELETE-PERM bulk] 실패 folder={} count={} err={}", key.second, count,
                    skipped.error().display());
      for (const auto& m : members) slots[m.index] = std::unexpected(skipped.error());
      continue;
    }
    for (const auto& m : members) {
      if (auto error = skipped->error_for(m.message_id)) slots[m.index] = std::unexpected(*error);
      else slots[m.index] = DeleteMessageOutcome{DeleteOutcome::permanently_deleted, std::nullopt, std::nullopt};
    }
  }
  // Only the index was kept, not the plan: delete_message_internal loads and classifies the
  // message again, so it acts on the state at this point, after the group deletes.
  for (std::size_t i : one_by_one) {
    auto done = co_await delete_message_internal(ctx, items[i].message_id, items[i].source_folder_id, items[i].permanent);
    slots[i] = std::move(done);
  }

  std::vector<DeleteItemResult> out;
  out.reserve(items.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    DeleteItemResult result{std::nullopt, items[i].message_id, std::nullopt};
    // The slot is an optional around an expected: the first star opens the optional, the second
    // the expected.
    if (!slots[i]) result.error = IpcError::validation_with_detail("error.mail.delete_failed", "not processed");
    else if (*slots[i]) result.outcome = **slots[i];
    else result.error = slots[i]->error();
    if (result.error) ++failed;
    out.push_back(std::move(result));
  }
  logging::info(kTarget, "[DELETE bulk] count={} failed={}", items.size(), failed);
  co_return out;
}

}  // namespace brimlet::commands::mail

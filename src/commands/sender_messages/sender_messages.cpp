/*
 * Counts or moves the mail of one sender within chosen folders. Both operations refuse a blank
 * sender first and find the messages through the same resolver over the local store. The count
 * then checks the folders' sync facts to say whether its figure is complete. The move first has
 * the server asked for messages missing locally, resolves afterwards, and hands the result to the
 * search area's bulk plan, which carries out the move.
 */
#include "commands/sender_messages/sender_messages.h"

#include <chrono>
#include <set>

#include "commands/search/bulk.h"
#include "logging/log.h"
#include "mail/search/request.h"
#include "mail/sender_messages/sender_messages.h"
#include "sync/backfill_registry.h"

namespace brimlet::commands::sender_messages {

using error::IpcError;
namespace msender = ::brimlet::mail::sender_messages;
namespace fill = ::brimlet::mail::server_search::sender_fill;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::sender_messages";
// Uses the steady clock, so a change of the system time cannot distort the figure. The cast cuts
// off fractions: 1.9 ms is logged as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}
}  // namespace

// Trims only for the test and does not change the sender. Spaces alone count as blank, so they
// cannot reach the resolver as a search for nobody.
std::expected<void, IpcError> require_sender(const std::string& sender) {
  if (::brimlet::mail::search::trim(sender).empty())
    return std::unexpected(IpcError::validation_with_detail("error.mail.move_failed", "empty sender"));
  return {};
}

asio::awaitable<std::expected<SenderCount, IpcError>> count_sender_messages(db::pool::PoolHandle pool,
                                                                           std::string account_id, std::string sender,
                                                                           std::vector<std::string> folder_ids) {
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = require_sender(sender); !ok) co_return std::unexpected(ok.error());
  // The last argument is the target folder of a move; a count has none.
  auto messages = co_await msender::resolve_sender_messages(pool, account_id, sender, folder_ids, std::nullopt);
  if (!messages) co_return std::unexpected(IpcError::from_database_failure(messages.error()));
  auto facts = co_await msender::load_folder_sync_facts(pool, account_id, folder_ids);
  if (!facts) co_return std::unexpected(IpcError::from_database_failure(facts.error()));
  // Complete means that each requested folder is settled. An empty folder list starts as false, as
  // the loop below would otherwise leave it true without having checked anything.
  bool complete = !folder_ids.empty();
  for (const auto& id : folder_ids) {
    // A folder without a matching fact stays unsettled. Settled takes a full fetch, an idle state
    // and no running backfill. With folders A and B where B is still being backfilled, A keeps
    // complete true, B turns it false, and the count is reported as incomplete.
    bool settled = false;
    for (const auto& fact : *facts)
      if (fact.id == id && fact.fully_fetched && fact.sync_state == "idle" &&
          !sync::metadata_backfill::is_working_on(account_id, id))
        settled = true;
    complete = complete && settled;
  }
  SenderCount out{static_cast<std::uint32_t>(messages->size()), complete};
  logging::debug(kTarget, "[IPC count_sender_messages] account={} folders={} count={} complete={} elapsed_ms={}",
                 account_id, folder_ids.size(), out.count, out.complete, elapsed_ms(started));
  co_return out;
}

// The order matters: fill, resolve, plan, execute. Failing to resolve ends the move with an error;
// failures on single messages are only counted.
asio::awaitable<std::expected<SenderMove, IpcError>> move_sender_messages(const mail::OrganiseContext& ctx,
                                                                         fill::SenderFillDeps deps,
                                                                         std::string account_id, std::string sender,
                                                                         std::vector<std::string> folder_ids,
                                                                         std::string target_folder_id) {
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = require_sender(sender); !ok) co_return std::unexpected(ok.error());
  std::vector<std::string> sources;
  // Drops the target from the sources, since its mail is already where it should go: folders a, b
  // and t with target t leave a and b. The id is compared before it is moved out, and folder_ids
  // must not be used afterwards.
  for (auto& id : folder_ids)
    if (id != target_folder_id) sources.push_back(std::move(id));
  logging::info(kTarget, "[IPC move_sender_messages] account={} folders={} target={}", account_id, sources.size(),
                target_folder_id);
  // Limited by kMoveFillBudget. Its outcome does not stop the move: what is stored locally is
  // moved either way, and server_checked tells the caller whether the server's side was covered.
  auto filled = co_await fill::fill_sender_messages_within(std::move(deps), account_id,
                                                           ::brimlet::mail::search::trim(sender), sources,
                                                           fill::kMoveFillBudget);
  // Has to follow the fill, so that messages it has just saved are found and moved too.
  auto messages = co_await msender::resolve_sender_messages(ctx.pool, account_id, sender, sources, target_folder_id);
  if (!messages) co_return std::unexpected(IpcError::from_database_failure(messages.error()));
  std::vector<search::SearchTarget> targets;
  targets.reserve(messages->size());
  // Empties the resolved messages into the targets; only account_id is copied, because every
  // target needs it and the log line below uses it again.
  for (auto& m : *messages)
    targets.push_back({std::move(m.id), account_id, std::move(m.thread_id), std::move(m.folder_id), std::nullopt, false});
  const search::SearchBulkAction action{search::SearchBulkAction::Move{target_folder_id}};
  // Taken now because the next line moves targets away, and the log still needs the number.
  const auto resolved = targets.size();
  auto plan = search::plan_search_bulk(std::move(targets), action);
  auto outcome = co_await search::execute_bulk_plan(ctx, std::move(plan), action, "move_sender_messages");
  logging::info(kTarget,
                "[IPC move_sender_messages] account={} filled={} resolved={} moved={} failed={} server_checked={} "
                "elapsed_ms={}",
                account_id, filled.saved, resolved, outcome.applied, outcome.failed, filled.server_checked,
                elapsed_ms(started));
  // Applied and failed come from executing the plan, server_checked from the fill, so the caller
  // can tell a complete move from one limited to local mail.
  co_return SenderMove{outcome.applied, outcome.failed, filled.server_checked};
}

}  // namespace brimlet::commands::sender_messages

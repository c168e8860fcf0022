// The two bulk commands: resolve the scope, refuse a move or archive over several accounts, plan, execute.
#include <nlohmann/json.hpp>

#include <chrono>

#include "commands/search/bulk.h"
#include "logging/log.h"
#include "mail/search/folder_axis.h"

namespace brimlet::commands::search {

using error::IpcError;
namespace msearch = ::brimlet::mail::search;

namespace {
// Runs a bulk action over a list scope or over a search result. Both entry points log the request,
// refuse a move or archive on a merged scope, resolve the scope into targets, plan them into
// chunks per account, execute the plan, and log the totals with the elapsed time. Errors before
// execution end the call with nothing changed by it; once execution starts, failures are only
// counted in the outcome. The contexts are taken by reference and must outlive the awaited
// coroutine.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";

// Renders an optional for the logs. The JSON dump quotes and escapes the text, so an id a"b shows
// as Some("a\"b") and can't be mistaken for the end of the field.
std::string opt_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : "None";
}
std::string opt_debug(const std::optional<std::vector<std::string>>& value) {
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : "None";
}
// Uses the steady clock, so a change of the system time can't make it jump or go negative. Parts
// of a millisecond are cut off: 1.9 ms gives 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}
// One place for the refusal, so both commands answer a merged move or archive with the same key
// and detail.
IpcError merged_scope() { return IpcError::validation_with_detail("error.mail.move_failed", "merged scope"); }
}  // namespace

std::string filters_debug(const ::brimlet::mail::models::ListMessagesRequest& list) {
  // Shows the number of filters, not their content. An empty list gives Some(0 filters), distinct
  // from None for a list that was not sent.
  return list.filters ? "Some(" + std::to_string(list.filters->size()) + " filters)" : "None";
}

asio::awaitable<std::expected<std::vector<SearchTarget>, IpcError>> resolve_search_scope(
    db::pool::PoolHandle pool, const msearch::SearchThreadRequest& request, bool whole_thread) {
  // Copies the request's fields, since the request is const and its owner still needs it. Absent
  // filters become a default SearchFilters, so the resolver gets a value in either case.
  msearch::SearchScopeInput input{msearch::SearchAccountScope::from(request), request.folder_id, request.query,
                                  request.filters.value_or(msearch::SearchFilters{}), request.server_match_ids};
  auto targets = co_await msearch::resolve_search_targets(pool, std::move(input), whole_thread);
  if (!targets) co_return std::unexpected(IpcError::from_keyed(targets.error()));
  co_return std::move(*targets);
}

asio::awaitable<std::expected<SearchBulkOutcome, IpcError>> run_list_bulk_action(const mail::OrganiseContext& ctx,
                                                                                msearch::ListScopeRequest scope,
                                                                                SearchBulkAction action) {
  const auto started = std::chrono::steady_clock::now();
  const auto& list = scope.list;
  // Logged before the merged check, so refused requests leave a trace too. It is also the last
  // full use of list, which refers into scope and is emptied by the move below.
  logging::info(kTarget, "[IPC run_list_bulk_action] action={} folder={} thread={} account_id={} account_ids={} filters={}",
                action.debug(), list.folder_id, scope.thread, opt_debug(list.account_id), opt_debug(list.account_ids),
                filters_debug(list));
  // Any non-empty account_ids counts as merged, even with a single entry; an empty list does not.
  if (list.account_ids && !list.account_ids->empty() && action.moves_between_folders())
    co_return std::unexpected(merged_scope());
  // Copied now because the closing log line needs them after scope.list has been moved into the
  // resolver; reading list there would show a moved-from folder.
  const std::string folder = list.folder_id;
  const bool thread = scope.thread;
  auto targets = co_await msearch::resolve_list_targets(ctx.pool, std::move(scope.list), thread, action.thread_visible());
  if (!targets) co_return std::unexpected(targets.error());
  auto plan = plan_search_bulk(std::move(*targets), action);
  // Counted before the plan is moved into the execution. Accounts whose targets were all skipped
  // are not included.
  const auto accounts = plan.account_chunks.size();
  auto out = co_await execute_bulk_plan(ctx, std::move(plan), action, "run_list_bulk_action");
  logging::info(kTarget,
                "[IPC run_list_bulk_action] done folder={} thread={} matched={} resolved={} applied={} failed={} "
                "skipped_local={} undo={} accounts={} elapsed_ms={}",
                folder, thread, out.matched_threads, out.resolved_messages, out.applied, out.failed, out.skipped_local,
                out.undo.size(), accounts, elapsed_ms(started));
  co_return out;
}

asio::awaitable<std::expected<SearchBulkOutcome, IpcError>> run_search_bulk_action(const mail::OrganiseContext& ctx,
                                                                                  msearch::SearchThreadRequest request,
                                                                                  SearchBulkAction action) {
  const auto started = std::chrono::steady_clock::now();
  const auto scope = msearch::SearchAccountScope::from(request);
  logging::info(kTarget, "[IPC run_search_bulk_action] action={} scope={} folder={} server_ids={}", action.debug(),
                scope.debug(), opt_debug(request.folder_id),
                request.server_match_ids ? request.server_match_ids->size() : 0);
  // The folder is validated against the account scope first, so an invalid folder is reported
  // ahead of the merged refusal, and no targets are resolved for either.
  auto valid = co_await msearch::validate_folder_axis(ctx.pool, scope, request.folder_id, "run_search_bulk_action");
  if (!valid) co_return std::unexpected(valid.error());
  if (scope.merged() && action.moves_between_folders()) co_return std::unexpected(merged_scope());
  // The request is passed by reference and not moved; it stays alive in this coroutine's frame
  // until the await ends.
  auto targets = co_await resolve_search_scope(ctx.pool, request, action.thread_visible());
  if (!targets) co_return std::unexpected(targets.error());
  auto plan = plan_search_bulk(std::move(*targets), action);
  const auto accounts = plan.account_chunks.size();
  auto out = co_await execute_bulk_plan(ctx, std::move(plan), action, "run_search_bulk_action");
  logging::info(kTarget,
                "[IPC run_search_bulk_action] done matched={} resolved={} applied={} failed={} skipped_local={} "
                "undo={} accounts={} elapsed_ms={}",
                out.matched_threads, out.resolved_messages, out.applied, out.failed, out.skipped_local,
                out.undo.size(), accounts, elapsed_ms(started));
  co_return out;
}

}  // namespace brimlet::commands::search

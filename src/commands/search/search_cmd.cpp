// The local search commands: a page of matching conversations, and the counts the web UI asks before a bulk
// action on a search result or a whole list.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/organise_context.h"
#include "commands/records/mail.h"
#include "commands/search/bulk.h"
#include "logging/log.h"
#include "mail/search/control.h"
#include "mail/search/counts.h"
#include "mail/search/rebuild.h"
#include "mail/search/request_bounds.h"
#include "mail/search/threads.h"
#include "mail/storage/list_models.h"

namespace brimlet::commands {

// The local search of the mail store (commands::search is this area's own namespace).
namespace msearch = ::brimlet::mail::search;

namespace {
// The search request of an argument, refused before any work when it asks more than a search may.
std::expected<msearch::SearchThreadRequest, CommandError> bounded_request(const Args& args, std::string_view key) {
  auto request = args.get<msearch::SearchThreadRequest>(key);
  if (!request) return request;
  if (auto refused = msearch::check_search_request(*request)) return std::unexpected(CommandError::ipc(*refused));
  return request;
}

// A search runs once the gate admits it, under the budget and the caller's presence. A caller that left while
// waiting is not searched for; one that runs out of time is told so rather than "search failed".
template <typename T, typename Run>
asio::awaitable<std::expected<T, error::IpcError>> run_gated(const CallContext& call, Run run) {
  auto permit = co_await msearch::search_gate().acquire();
  if (call.caller_gone && call.caller_gone())
    co_return std::unexpected(error::IpcError::internal_with_detail("error.mail.search_failed", "the caller left"));
  msearch::SearchControl control{call.caller_gone, std::chrono::steady_clock::now() + msearch::kSearchBudget};
  auto done = co_await run(control);
  if (!done && control.timed_out()) {
    co_return std::unexpected(error::IpcError::internal_with_detail(
        "error.mail.search_timeout", fmt::format("the search ran longer than {} s", msearch::kSearchBudget.count())));
  }
  co_return done;
}

template <typename T>
Outcome as_json(const T& value) {
  nlohmann::ordered_json out;
  to_json(out, value);
  return out;
}
}  // namespace

void register_search(Registry& registry) {
  registry.add_async(
      "run_list_bulk_action",
      {required("scope", ArgType::object).with_keys(records::kListScope),
       required("action", ArgType::object).with_keys(records::kBulkAction)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto scope = args.get<msearch::ListScopeRequest>("scope");
        if (!scope) co_return std::unexpected(scope.error());
        auto action = args.get<search::SearchBulkAction>("action");
        if (!action) co_return std::unexpected(action.error());
        const auto ctx = organise_context(call);
        auto done = co_await search::run_list_bulk_action(ctx, std::move(*scope), std::move(*action));
        if (!done) co_return fail(done.error());
        co_return as_json(*done);
      },
      Needs::state);

  registry.add_async(
      "run_search_bulk_action",
      {required("request", ArgType::object).with_keys(records::kSearchThreads),
       required("action", ArgType::object).with_keys(records::kBulkAction)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = bounded_request(args, "request");
        if (!request) co_return std::unexpected(request.error());
        auto action = args.get<search::SearchBulkAction>("action");
        if (!action) co_return std::unexpected(action.error());
        const auto ctx = organise_context(call);
        auto done = co_await search::run_search_bulk_action(ctx, std::move(*request), std::move(*action));
        if (!done) co_return fail(done.error());
        co_return as_json(*done);
      },
      Needs::state);

  registry.add_async(
      "classify_list_bulk_delete", {required("scope", ArgType::object).with_keys(records::kListScope)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto scope = args.get<msearch::ListScopeRequest>("scope");
        if (!scope) co_return std::unexpected(scope.error());
        auto done = co_await search::classify_list_bulk_delete(call.state->pool, std::move(*scope));
        if (!done) co_return fail(done.error());
        co_return as_json(*done);
      },
      Needs::state);

  registry.add_async(
      "classify_search_bulk_delete", {required("request", ArgType::object).with_keys(records::kSearchThreads)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = bounded_request(args, "request");
        if (!request) co_return std::unexpected(request.error());
        auto done = co_await search::classify_search_bulk_delete(call.state->pool, std::move(*request));
        if (!done) co_return fail(done.error());
        co_return as_json(*done);
      },
      Needs::state);

  registry.add_async(
      "search_threads", {required("request", ArgType::object).with_keys(records::kSearchThreads)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = bounded_request(args, "request");
        if (!request) co_return std::unexpected(request.error());
        if (request->limit)
          if (auto refused = msearch::check_page_size(*request->limit, "limit")) co_return fail(*refused);
        using Page = std::vector<msearch::SearchThreadResult>;
        auto search = [&](msearch::SearchControl control) {
          return msearch::search_threads_with_server_matches(call.state->pool, std::move(*request), std::move(control));
        };
        auto page = co_await run_gated<Page>(call, search);
        if (!page) co_return fail(page.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& result : *page) {
          nlohmann::ordered_json item;
          to_json(item, result);
          out.push_back(std::move(item));
        }
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "count_search_threads", {required("request", ArgType::object).with_keys(records::kSearchThreads)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = bounded_request(args, "request");
        if (!request) co_return std::unexpected(request.error());
        auto counting = [&](msearch::SearchControl control) {
          return msearch::count_search_threads(call.state->pool, std::move(*request), std::move(control));
        };
        auto count = co_await run_gated<std::int64_t>(call, counting);
        if (!count) co_return fail(count.error());
        co_return nlohmann::json(*count);
      },
      Needs::state);

  registry.add_async(
      "count_list_scope", {required("scope", ArgType::any).with_keys(records::kListScope)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto scope = args.get<msearch::ListScopeRequest>("scope");
        if (!scope) co_return std::unexpected(scope.error());
        auto count = co_await msearch::count_list_scope(call.state->pool, std::move(*scope));
        if (!count) co_return fail(count.error());
        co_return nlohmann::json(*count);
      },
      Needs::state);

  registry.add_async(
      "rebuild_fts_index", {optional("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto account = args.opt_string("accountId");
        logging::debug("brimlet_desktop_lib::commands::search", "[IPC rebuild_fts_index] account_id={}",
                       account ? nlohmann::json(*account).dump() : "None");
        msearch::ProgressEmitter emit = [app = call.app](const nlohmann::json& payload) {
          (void)app.emit_all("fts:rebuild_progress", payload);
        };
        auto done = co_await msearch::rebuild_fts_index_with_batch(call.state->pool, emit, account,
                                                                        msearch::kRebuildBatch);
        if (!done)
          co_return fail(error::IpcError::internal_with_detail("error.mail.fts_rebuild_failed", done.error()));
        nlohmann::ordered_json out;
        to_json(out, *done);
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands

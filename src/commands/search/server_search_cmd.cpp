// The server search commands: start one for an account or a group, cancel it, and page a search-service search
// further. The work runs in the server search manager's tasks; these answer at once.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/search/request_bounds.h"
#include "mail/server_search/manager.h"

namespace brimlet::commands {
namespace {

namespace ss = ::brimlet::mail::server_search;
constexpr std::string_view kServerSearchCmdTarget = "brimlet_desktop_lib::commands::search::server_search";

ss::SearchDeps search_deps(const CallContext& call) {
  return ss::SearchDeps{call.state->app_handle, call.state->pool, call.state->bg_bodies, call.state->http};
}

asio::awaitable<Outcome> start_body(CallContext call, Args args) {
  std::string query = args.string("query");
  // The text goes to every server searched: the bound of every other query text holds for it as well.
  if (auto refused = ::brimlet::mail::search::check_query_text(query, "query")) co_return fail(*refused);
  std::string account_id = args.string("accountId");
  std::optional<std::vector<std::string>> accounts;
  if (!args.value("accountIds").is_null()) {
    auto listed = args.get<std::vector<std::string>>("accountIds");
    if (!listed) co_return std::unexpected(listed.error());
    if (!listed->empty()) accounts = std::move(*listed);
  }
  auto scope = args.get<ss::ServerSearchScope>("scope");
  if (!scope) co_return std::unexpected(scope.error());
  std::optional<::brimlet::mail::search::SearchFilters> filters;
  if (!args.value("filters").is_null()) {
    auto given = args.get<::brimlet::mail::search::SearchFilters>("filters");
    if (!given) co_return std::unexpected(given.error());
    filters = std::move(*given);
  }
  logging::debug(kServerSearchCmdTarget, "[IPC start_server_search] account={} accounts={} scope={} query={} filters={}",
                 account_id, accounts ? accounts->size() : 1, scope->debug(), logging::redact::redact(query),
                 filters.has_value());
  if (accounts) {
    if (scope->is_folder()) {
      logging::warn(kServerSearchCmdTarget,
                    "[IPC start_server_search] 다중 계정 범위에 폴더 id 를 폴더 축으로 쓸 수 없음 — 거부 scope={}",
                    scope->debug());
      co_return fail(error::IpcError::validation("error.mail.unified_folder_not_mergeable"));
    }
    if (std::find(accounts->begin(), accounts->end(), account_id) == accounts->end()) {
      logging::warn(kServerSearchCmdTarget,
                    "[IPC start_server_search] accountId={} 가 accountIds 에 없음 — 계정 축 불일치, 목록으로 검색",
                    account_id);
    }
  }
  ss::SearchRequest request{std::move(*scope), account_id, std::move(query),
                            filters.value_or(::brimlet::mail::search::SearchFilters{})};
  std::string search_id;
  if (!accounts) {
    search_id = co_await call.state->server_search->start(search_deps(call), std::move(request));
  } else {
    auto started = co_await call.state->server_search->start_group(search_deps(call), std::move(request),
                                                                  std::move(*accounts));
    if (!started) {
      auto keyed = error::split_keyed_message(started.error());
      co_return fail(keyed.detail ? error::IpcError::internal_with_detail(keyed.key, *keyed.detail)
                                  : error::IpcError::internal(keyed.key));
    }
    search_id = std::move(*started);
  }
  logging::debug(kServerSearchCmdTarget, "[IPC start_server_search] search_id={}", search_id);
  nlohmann::ordered_json out;
  out["search_id"] = search_id;
  co_return out;
}

asio::awaitable<Outcome> cancel_body(CallContext call, Args args) {
  std::string search_id = args.string("searchId");
  logging::debug(kServerSearchCmdTarget, "[IPC cancel_server_search] search_id={}", search_id);
  co_await call.state->server_search->cancel(std::move(search_id));
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> continue_body(CallContext call, Args args) {
  const bool resumed = co_await call.state->server_search->continue_paging(search_deps(call), args.string("searchId"));
  co_return nlohmann::ordered_json(resumed);
}

}  // namespace

void register_server_search(Registry& registry) {
  registry.add_async("start_server_search",
                     {required("query", ArgType::string), required("accountId", ArgType::string),
                      optional("accountIds", ArgType::array).of(ArgType::string),
                      required("scope", ArgType::object).with_keys(records::kServerSearchScope),
                      optional("filters", ArgType::object).with_keys(records::kSearchFilters)},
                     start_body, Needs::state);
  registry.add_async("cancel_server_search", {required("searchId", ArgType::string)}, cancel_body, Needs::state);
  registry.add_async("continue_server_search", {required("searchId", ArgType::string)}, continue_body, Needs::state);
}

}  // namespace brimlet::commands
